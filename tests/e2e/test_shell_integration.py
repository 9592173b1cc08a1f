"""Shell integration end to end through the real binary: bash, zsh and fish
started by the daemon report prompts, commands and directories; the user's
own start-up files still run and the variables the daemon borrowed are
restored for the programs the shell starts; the integration directory on
disk; the setting that turns it off; the input queue against an integrated
bash; and the ssh wrapper against a stub ssh that records its calls."""

import base64
import glob
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import time
import unittest

from harness import *  # noqa: F401,F403 (type codes, SessionClient, VorndTestCase)

SHELLS = {"bash": shutil.which("bash"), "zsh": shutil.which("zsh"), "fish": shutil.which("fish")}

# The integration files in the order their hash covers them.
FILES = ["vorn-integration.bash", "vorn-integration.zsh", "vorn-integration.fish",
         "zsh/.zshenv", "fish/vendor_conf.d/vorn-shell-integration.fish", "bash/vornd-env.bash"]

A_MARK = re.compile(rb"\x1b\]133;A;aid=(\d+)\x07")
CHILD_VARS = ("ENV", "ZDOTDIR", "XDG_DATA_DIRS", "RC_RAN", "ZSHENV_RAN")
# Prints, through a child program, the variables a program started by the shell sees.
SHOW_CHILD_ENV = "/usr/bin/env | /usr/bin/sed -n 's/^\\(ENV\\|ZDOTDIR\\|XDG_DATA_DIRS\\|RC_RAN\\|ZSHENV_RAN\\|VORN_[A-Z_]*\\)=/child:\\1=/p'; echo env-''done\r"


def write_file(path, text, mode=None):
    """Writes `text` to `path`, making its directory first."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)
    return path


def glob_one(directory, pattern):
    """The one path under `directory` that matches `pattern`, as bytes."""
    (found,) = glob.glob(os.path.join(directory, pattern))
    return found.encode()


def fnv1a(data, h=0xcbf29ce484222325):
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


class IntegratedShell(VorndTestCase):
    def start_daemon(self, shell, env=None, config=None):
        if config is not None:
            self.v.write_config(config)
        full = {"SHELL": shell}
        full.update(env or {})
        r = self.v.run("run", "--detach", env=full)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.v.wait_for(lambda: os.path.exists(self.v.socket_path)))
        self.c = SessionClient(self, "si")

    def open_session(self, **fields):
        opened = self.c.new_session(**fields)
        self.assertNotIn("error", opened)
        self.pane_id = opened["pane_id"]
        # From the first byte: on a busy machine the first prompt may be out
        # before the attach, and a snapshot would carry none of its marks.
        self.c.attach(self.pane_id, **{"from": 0})
        self.c.wait_output(0, b"\x1b]133;B\x07", timeout=30)
        return self.pane_id

    def since(self, mark):
        return self.c.output.get(0, b"")[mark:]

    def mark(self):
        return len(self.c.output.get(0, b""))

    def settle(self):
        """Waits until the shell sits at a prompt: a B mark after the last C."""
        deadline = time.monotonic() + 30
        while True:
            out = self.c.output.get(0, b"")
            if out.rfind(b"\x1b]133;B\x07") > out.rfind(b"\x1b]133;C\x07"):
                return
            if time.monotonic() > deadline:
                self.fail(f"no prompt: {out[-1500:]!r}")
            self.c.pump(0.05)

    def run_line(self, line, until):
        """Types `line` at the prompt and waits for `until` in the output after it."""
        self.settle()
        start = self.mark()
        self.c.type(0, line + "\r")
        deadline = time.monotonic() + 30
        while until not in self.since(start):
            if time.monotonic() > deadline:
                self.fail(f"{until!r} not after {line!r}: {self.since(start)[-1500:]!r}")
            self.c.pump(0.05)
        return self.since(start)

    def child_env(self):
        out = self.run_line(SHOW_CHILD_ENV.rstrip("\r"), b"env-done\r\n")
        # The typed line is echoed; only the program's lines count.
        found = {}
        self.last_env_output = out
        for m in re.finditer(rb"(?:^|\x07)child:([A-Z_]+)=(.*?)\r$", out, re.M):
            found[m.group(1).decode()] = m.group(2).decode()
        # Set for every shell, and for the programs it starts, on purpose.
        for name in ("VORN_SESSION", "VORN_SESSION_ID", "VORN_SHELL_INTEGRATION"):
            found.pop(name, None)
        return found

    def integration_root(self):
        return os.path.join(self.v.data_dir, "shell-integration")


@unittest.skipUnless(all(SHELLS.values()), "bash, zsh and fish are all needed")
class Reports(IntegratedShell):
    def check_marks_and_cwd(self):
        out = self.c.output[0]
        # The first prompt: A, the drawn prompt, then B.
        a = A_MARK.search(out)
        self.assertIsNotNone(a, out[-1500:])
        b = out.index(b"\x1b]133;B\x07", a.end())
        self.assertTrue(re.search(rb"[#$>%] ", out[a.end():b]), out[a.end():b])
        aid = a.group(1)

        out = self.run_line("false", b"\x1b]133;B\x07")
        c = out.index(b"\x1b]133;C\x07")
        d = out.index(b"\x1b]133;D;1;aid=" + aid + b"\x07", c)
        self.assertLess(d, out.index(b"\x1b]133;A;aid=" + aid + b"\x07", d))
        out = self.run_line("true", b"\x1b]133;B\x07")
        self.assertIn(b"\x1b]133;D;0;aid=" + aid + b"\x07", out)

        # An empty line runs nothing: no C and no D before the next prompt.
        out = self.run_line("", b"\x1b]133;B\x07")
        self.assertNotIn(b"\x1b]133;C", out)
        self.assertNotIn(b"\x1b]133;D", out)

        # A directory whose name would read back wrong if written raw.
        target = os.path.join(self.v.home, "sub dir", "50%41")
        os.makedirs(target)
        out = self.run_line(f"cd '{target}'", b"\x1b]133;B\x07")
        m = re.search(rb"\x1b\]7;file://([^/\x07]*)(/[^\x07]*)\x07", out)
        self.assertIsNotNone(m, out[-1500:])
        self.assertEqual(m.group(1).decode(), socket.gethostname())
        self.assertEqual(m.group(2), target.replace("%", "%25").encode())
        self.c.take(PANE_STATE, lambda s: s.get("cwd") == target, timeout=15)

    def test_bash(self):
        user_env = os.path.join(self.v.home, "user-env.sh")
        write_file(user_env, "export USER_ENV_FILE_RAN=1\n")
        write_file(os.path.join(self.v.home, ".profile"), '. "$HOME/.bashrc"\n')
        # bash 5.1 runs each element of an array PROMPT_COMMAND.
        write_file(os.path.join(self.v.home, ".bashrc"),
                   "export RC_RAN=bash\nPROMPT_COMMAND=('echo user-prompt-command-$?' 'echo second')\n")
        self.start_daemon(SHELLS["bash"], env={"ENV": user_env})
        self.open_session()
        self.check_marks_and_cwd()
        self.assertEqual(self.child_env(), {"ENV": user_env, "RC_RAN": "bash"})
        out = self.run_line("echo \"[$(set -o | grep -c 'posix.*on')] [$(export -p | grep -c HISTFILE)]\"",
                            b"\x1b]133;B\x07")
        self.assertIn(b"[0] [0]", out, "POSIX mode left on or HISTFILE exported")
        self.assertIn(b"user-prompt-command-0\r\nsecond\r\n", out)
        self.assertIn(b"user-prompt-command-1\r\nsecond\r\n", self.run_line("false", b"\x1b]133;B\x07"))

    def test_zsh(self):
        zdot = os.path.join(self.v.home, "zdot")
        write_file(os.path.join(zdot, ".zshenv"), "export ZSHENV_RAN=1\n")
        write_file(os.path.join(zdot, ".zshrc"), "export RC_RAN=zsh\n")
        self.start_daemon(SHELLS["zsh"], env={"ZDOTDIR": zdot})
        self.open_session()
        self.check_marks_and_cwd()
        self.assertEqual(self.child_env(), {"ZDOTDIR": zdot, "RC_RAN": "zsh", "ZSHENV_RAN": "1"})
        # A command substitution that changes directory captures only its output.
        out = self.run_line("x=$(cd /tmp && pwd); echo \"[$x]\" | od -c | head -2", b"\x1b]133;B\x07")
        self.assertNotIn(b"033", out)

    def test_fish(self):
        write_file(os.path.join(self.v.config, "fish", "config.fish"), "set -gx RC_RAN fish\n")
        data_dirs = "/usr/local/share:/usr/share:"
        self.start_daemon(SHELLS["fish"], env={"XDG_DATA_DIRS": data_dirs})
        self.open_session()
        self.check_marks_and_cwd()
        self.assertEqual(self.child_env(), {"XDG_DATA_DIRS": data_dirs, "RC_RAN": "fish"})

    def test_fish_without_xdg_data_dirs_leaves_it_unset(self):
        self.start_daemon(SHELLS["fish"])
        self.open_session()
        self.assertEqual(self.child_env(), {})

    def test_bash_older_than_4_gets_the_rcfile_and_its_login_files(self):
        # A bash that answers the version probe with 3 and is a real bash otherwise.
        fake = write_file(os.path.join(self.v.root, "old", "bash"),
                          '#!/bin/sh\nif [ "$1" = --norc ]; then echo 3; exit 0; fi\n'
                          f'exec {SHELLS["bash"]} "$@"\n', 0o755)
        write_file(os.path.join(self.v.home, ".bash_profile"),
                   "export RC_RAN=bash-profile\nPROMPT_COMMAND='echo user-pc-$?'\n")
        write_file(os.path.join(self.v.home, ".bashrc"), "export BASHRC_RAN=1\n")
        self.start_daemon(fake)
        self.open_session()
        self.check_marks_and_cwd()
        out = self.run_line("echo \"[$RC_RAN|${BASHRC_RAN-no}|${VORN_BASH_INJECT-gone}]\"", b"]\r\n")
        self.assertIn(b"[bash-profile|no|gone]", out)
        self.assertIn(b"user-pc-1\r\n", self.run_line("false", b"\x1b]133;B\x07"))
        pid = re.search(rb"aid=(\d+)", self.c.output[0]).group(1).decode()
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")[:-1]
        self.assertEqual(argv[1:], [b"--rcfile", glob_one(self.integration_root(), "*/bash/vornd-env.bash")])

    def test_settings_from_the_client_reach_the_shell_and_the_daemons_do_not(self):
        self.start_daemon(SHELLS["bash"], env={"VORN_DEBUG_SSH": "1", "VORN_PROMPT_TOKEN": "daemon"})
        self.open_session(env={"VORN_PROMPT_TOKEN": "tok", "VORN_PROGRESS_COMMANDS": "sleep 0|make"})
        self.assertIn(b"\x1b]133;A;vorn=tok;aid=", self.c.output[0])
        out = self.run_line("sleep 0", b"\x1b]133;B\x07")
        c = out.index(b"\x1b]133;C\x07\x1b]9;4;3\x07")
        self.assertLess(c, out.index(b"\x1b]9;4;5;0\x07\x1b]133;A;vorn=tok;"))
        env = self.child_env()
        self.assertEqual(env.get("VORN_PROMPT_TOKEN"), "tok", self.last_env_output)
        self.assertNotIn("VORN_DEBUG_SSH", env)
        self.assertNotIn("VORN_BASH_INJECT", env)
        self.assertNotIn("ENV", env, "the daemon's ENV trick leaked to a program")


# `vorn` as the wrappers call it: `jump --no-cd` answers with a directory.
STUB_JUMP_VORN = """#!/bin/sh
if [ "$1 $2" = "jump --no-cd" ]; then echo "$JUMP_TARGET"; exit 0; fi
echo "stub-vorn[$*]"
"""


@unittest.skipUnless(all(SHELLS.values()), "bash, zsh and fish are all needed")
class Wrappers(IntegratedShell):
    def check(self, shell, rc_path, rc_text):
        stubs = os.path.join(self.v.root, "stubs")
        write_file(os.path.join(stubs, "vorn"), STUB_JUMP_VORN, 0o755)
        flags = os.path.join(self.v.root, "flags")
        write_file(os.path.join(flags, "omit_prefix"), "")
        write_file(rc_path, rc_text.replace("STUBS", stubs))
        project = os.path.join(self.v.home, "project")
        target = os.path.join(self.v.home, "target")
        os.makedirs(project)
        os.makedirs(target)
        self.start_daemon(SHELLS[shell], env={"JUMP_TARGET": target})
        self.open_session(cwd=project, env={"VORN_FLAGS_DIR": flags,
                                            "VORN_CLI_ALIASES": "j=jump|x=rm -rf|=view|v|o=open"})
        self.assertIn(b"stub-vorn[view a b]\r\n", self.run_line("view a b", b"\x1b]133;B\x07"))
        self.assertIn(b"stub-vorn[open c]\r\n", self.run_line("o c", b"\x1b]133;B\x07"))
        self.assertIn(b"stub-vorn[jump add q]\r\n", self.run_line("vorn jump add q", b"\x1b]133;B\x07"))
        # In a daemon session `vorn` is the shim itself, not the local-cd wrapper.
        self.assertIn(b"stub-vorn[jump far]\r\n", self.run_line("vorn jump far", b"\x1b]133;B\x07"))
        # jump with no arguments goes home and back; with a query, where vorn says.
        for line, where in (("jump", self.v.home), ("jump", project), ("jump somewhere", target), ("j", self.v.home)):
            self.run_line(line, b"\x1b]133;B\x07")
            self.c.take(PANE_STATE, lambda st: st.get("cwd") == where, timeout=15)
        # Pieces without a usable name and command define nothing.
        out = self.run_line("type x v; echo typed-''done", b"typed-done\r\n")
        self.assertNotIn(b"function", out.lower())

    def test_bash(self):
        self.check("bash", os.path.join(self.v.home, ".profile"), 'PATH="STUBS:$PATH"\n')

    def test_zsh(self):
        self.check("zsh", os.path.join(self.v.home, ".zshrc"), 'PATH="STUBS:$PATH"\n')

    def test_fish(self):
        self.check("fish", os.path.join(self.v.config, "fish", "config.fish"), "set -gx PATH STUBS $PATH\n")


@unittest.skipUnless(all(SHELLS.values()), "bash, zsh and fish are all needed")
class UserDefinitionsStay(IntegratedShell):
    def test_bash_alias_and_foreign_debug_trap(self):
        write_file(os.path.join(self.v.home, ".profile"), "alias view='echo user-view'\n")
        self.start_daemon(SHELLS["bash"])
        self.open_session()
        self.assertIn(b"user-view x\r\n", self.run_line("view x", b"\x1b]133;B\x07"))
        # A framework's DEBUG trap set later runs first, then ours, once per prompt.
        self.run_line("trap 'echo fw-''trap' DEBUG", b"\x1b]133;B\x07")
        for _ in range(2):
            out = self.run_line("true", b"\x1b]133;B\x07")
            self.assertEqual(out.count(b"\x1b]133;C\x07"), 1, out)
            self.assertLess(out.index(b"fw-trap"), out.index(b"\x1b]133;C\x07"))
        self.assertIn(b"__vorn_debug_trap' DEBUG", self.run_line("trap -p DEBUG", b"\x1b]133;B\x07"))

    def test_zsh_line_init_widget_runs_after_the_b_mark(self):
        write_file(os.path.join(self.v.home, ".zshrc"), "my-init() { print -n 'user-line-init' }\nzle -N zle-line-init my-init\n")
        self.start_daemon(SHELLS["zsh"])
        self.open_session()
        out = self.c.wait_output(0, b"user-line-init")
        self.assertLess(out.index(b"\x1b]133;B\x07"), out.index(b"user-line-init"))

    def test_fish_function_of_a_wrapper_name_is_kept(self):
        write_file(os.path.join(self.v.config, "fish", "config.fish"), "function view; echo user-view $argv; end\n")
        self.start_daemon(SHELLS["fish"])
        self.open_session()
        self.assertIn(b"user-view x\r\n", self.run_line("view x", b"\x1b]133;B\x07"))


@unittest.skipUnless(all(SHELLS.values()), "bash, zsh and fish are all needed")
class PrivateFiles(IntegratedShell):
    """The PATH file the desktop terminal reads lies in a private directory."""

    def path_file(self, directory):
        return os.path.join(directory, f"vorn-path-{os.getuid()}")

    def fresh_daemon(self, shell):
        """A daemon of its own for each shell of a test."""
        self.v.stop()
        self.v = VorndEnv()
        self.addCleanup(self.v.stop)
        self.start_daemon(SHELLS[shell])

    def test_in_the_runtime_directory(self):
        for shell in ("bash", "zsh", "fish"):
            with self.subTest(shell=shell):
                self.fresh_daemon(shell)
                self.open_session()
                self.assertTrue(self.v.wait_for(lambda: os.path.exists(self.path_file(self.v.runtime))))
                with open(self.path_file(self.v.runtime)) as f:
                    text = f.read()
                self.assertRegex(text, r"^/[^\n]*:/[^\n]*\n?$")
                self.assertEqual(text.endswith("\n"), shell == "fish")
                if shell == "zsh":
                    self.assertTrue(os.path.exists(os.path.join(self.v.runtime, f"vorn-aliases-{os.getuid()}")))

    def test_under_tmpdir_only_in_a_checked_private_directory(self):
        for shell in ("bash", "zsh", "fish"):
            with self.subTest(shell=shell):
                self.fresh_daemon(shell)
                tmp = os.path.join(self.v.root, "tmp")
                os.makedirs(tmp)
                # Someone else's directory of that name, or an open one, is refused.
                refused = os.path.join(self.v.root, "tmp2")
                os.makedirs(os.path.join(refused, f"vorn-{os.getuid()}"), mode=0o755)
                os.chmod(os.path.join(refused, f"vorn-{os.getuid()}"), 0o755)
                self.open_session(env={"XDG_RUNTIME_DIR": "", "TMPDIR": tmp})
                private = os.path.join(tmp, f"vorn-{os.getuid()}")
                self.assertTrue(self.v.wait_for(lambda: os.path.exists(self.path_file(private))))
                self.assertEqual(stat.S_IMODE(os.stat(private).st_mode), 0o700)
                self.open_session(env={"XDG_RUNTIME_DIR": "", "TMPDIR": refused})
                self.run_line("true", b"\x1b]133;B\x07")
                self.assertEqual(os.listdir(os.path.join(refused, f"vorn-{os.getuid()}")), [])
                # fish makes its own runtime directory there (fish.<user>) when
                # it likes; only what is ours counts.
                ours = [e for e in os.listdir(refused) if not e.startswith("fish.")]
                self.assertEqual(ours, [f"vorn-{os.getuid()}"])


class Files(IntegratedShell):
    def test_one_versioned_directory_with_the_files_modes_and_hash(self):
        root = self.integration_root()
        os.makedirs(os.path.join(root, "0.5.0-0123456789abcdef", "zsh"))
        os.makedirs(os.path.join(root, ".tmp-77"))
        self.start_daemon("/bin/sh")
        self.c.new_session()
        self.c.new_session()
        entries = sorted(os.listdir(root))
        self.assertEqual(len(entries), 2, entries)
        self.assertEqual(entries[0], ".tmp-77")
        name = entries[1]
        self.assertRegex(name, r"^0\.6\.0-[0-9a-f]{16}$")
        d = os.path.join(root, name)
        h = 0xcbf29ce484222325
        for rel in FILES:
            path = os.path.join(d, rel)
            st = os.lstat(path)
            self.assertTrue(stat.S_ISREG(st.st_mode), rel)
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o600, rel)
            with open(path, "rb") as f:
                h = fnv1a(rel.encode() + b"\0" + f.read() + b"\0", h)
        self.assertEqual(name, f"0.6.0-{h:016x}")
        for sub in ("", "zsh", "fish", "fish/vendor_conf.d", "bash"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(d, sub)).st_mode), 0o700, sub)
        self.assertEqual(stat.S_IMODE(os.stat(root).st_mode), 0o700)
        with open(os.path.join(d, "vorn-integration.bash"), "rb") as f:
            self.assertIn(b"\n# \xe2\x94\x80\xe2\x94\x80 vornd \xe2\x94\x80\xe2\x94\x80\n", f.read())

    @unittest.skipUnless(SHELLS["bash"], "bash is needed")
    def test_turned_off_nothing_is_written_and_bash_starts_as_a_login_shell(self):
        self.start_daemon("/bin/bash", config="shell-integration = false\n")
        self.c.new_session()
        pane = self.c.new_session()["pane_id"]
        self.c.attach(pane)
        self.c.type(0, "echo pid-$((6*7))-$$.\r")
        out = self.c.wait_output(0, b"pid-42-", timeout=20)
        out = self.c.wait_output(0, b".\r\n", timeout=20)
        pid = re.search(rb"pid-42-(\d+)\.\r\n", out).group(1).decode()
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            self.assertEqual(f.read(), b"/bin/bash\0-l\0")
        self.assertNotIn(b"\x1b]133;", out)
        self.assertFalse(os.path.exists(self.integration_root()))

    def test_an_unwritable_data_directory_is_logged_and_the_session_starts_plain(self):
        if os.geteuid() == 0:
            self.skipTest("root writes anywhere")
        self.start_daemon("/bin/sh")
        os.chmod(self.v.data_dir, 0o500)
        self.addCleanup(os.chmod, self.v.data_dir, 0o700)
        self.assertNotIn("error", self.c.new_session())
        with open(self.v.log_path) as f:
            self.assertRegex(f.read(), r"shell integration disabled: create .*shell-integration")


@unittest.skipUnless(SHELLS["bash"], "bash is needed")
class QueueAtTheIntegratedPrompt(IntegratedShell):
    def test_text_queued_while_sleep_runs_is_typed_at_the_next_prompt(self):
        self.start_daemon(SHELLS["bash"])
        self.open_session()
        self.c.type(0, "sleep 2; echo slept-$((2*2))\r")
        self.c.wait_output(0, b"\x1b]133;C\x07")
        r = self.c.host_call("queue.add", {"text": "echo queued-$((3*3))"})
        self.assertEqual([i["text"] for i in r["result"]["items"]], ["echo queued-$((3*3))"])
        time.sleep(1.0)
        self.assertEqual(len(self.c.host_call("queue.get")["result"]["items"]), 1, "typed while busy")
        out = self.c.wait_output(0, b"queued-9\r\n", timeout=30)
        slept = out.index(b"slept-4")
        self.assertLess(out.index(b"\x1b]133;A", slept), out.index(b"echo queued-", slept))
        self.assertEqual(self.c.host_call("queue.get")["result"]["items"], [])


STUB_SSH = r'''#!/usr/bin/python3
import json, os, sys
args = sys.argv[1:]
rec = {"args": args, "env": {k: os.environ.get(k) for k in
       ("TERM", "SSH_ASKPASS", "SSH_ASKPASS_REQUIRE", "VORN_ASKPASS_ALIAS")}}
run = os.environ.get("XDG_RUNTIME_DIR", "")
metas = [n for n in os.listdir(run) if n.startswith("vorn-ssh-shell-")] if run else []
rec["meta"] = open(os.path.join(run, metas[0])).read() if metas else None
if "-G" in args:
    config = {"user": "alice", "hostname": "example.test", "host": args[-1], "batchmode": "no",
              "requesttty": "auto", "controlpath": "none", "controlmaster": "no", "proxycommand": "none"}
    extra = os.environ.get("STUB_LOG", "") + ".config"
    if os.path.exists(extra):
        config.update(line.split(" ", 1) for line in open(extra).read().splitlines())
    print("\n".join(f"{k} {v}" for k, v in config.items()))
elif "ControlMaster=no" in args:
    rec["stdin"] = sys.stdin.read()
with open(os.environ["STUB_LOG"], "a") as f:
    f.write(json.dumps(rec) + "\n")
'''

# `vorn ssh scan-argv -- ARGS`: the options with their values and the
# destination make the connection; anything after is a remote command.
STUB_VORN = r'''#!/usr/bin/python3
import sys
args = sys.argv[1:]
if args[:3] != ["ssh", "scan-argv", "--"]:
    sys.exit(2)
args, i = args[3:], 0
while i < len(args) and args[i].startswith("-"):
    i += 2 if args[i] in ("-L", "-i", "-o", "-p", "-l") else 1
print(f"conn={i + 1} cmd={1 if len(args) > i + 1 else 0}")
'''


@unittest.skipUnless(SHELLS["bash"], "bash is needed")
class SshWrapper(IntegratedShell):
    """The wrapper in bash; the subclasses run the same cases in zsh and fish."""
    shell = "bash"
    status = "$?"

    def write_rc(self):
        # After the profile, which may set PATH outright.
        write_file(os.path.join(self.v.home, ".profile"), f'PATH="{self.stubs}:$PATH"\n')

    def setUp(self):
        super().setUp()
        self.stubs = os.path.join(self.v.root, "stubs")
        for name, text in (("ssh", STUB_SSH), ("vorn", STUB_VORN)):
            write_file(os.path.join(self.stubs, name), text, 0o755)
        self.log = os.path.join(self.v.root, "ssh.log")
        self.write_rc()
        self.start_daemon(SHELLS[self.shell], env={"STUB_LOG": self.log})

    def calls(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def ssh(self, line):
        if os.path.exists(self.log):
            os.remove(self.log)
        out = self.run_line(line + f"; echo ssh-''status={self.status}", b"ssh-status=")
        self.assertIn(b"ssh-status=0\r\n", out)
        return [c for c in self.calls() if "-G" not in c["args"]]

    def open_session(self, **fields):
        super().open_session(**fields)
        # Never the real client: it would look the host name up.
        out = self.run_line("/usr/bin/which ssh; echo found-''it", b"found-it")
        self.assertIn(os.path.join(self.stubs, "ssh").encode() + b"\r\n", out)

    def test_interactive_login_gets_a_master_terminfo_and_the_bootstrap(self):
        self.open_session(env={"VORN_SSH_INTEGRATION": "1"})
        start = self.mark()
        calls = self.ssh("ssh myhost")
        probe, real, retire = calls
        self.assertEqual(probe["args"][:4], ["-o", "ControlMaster=no", "-o", "ControlPath=none"])
        self.assertEqual(probe["args"][4], "myhost")
        self.assertTrue(probe["args"][5].startswith("/bin/sh -c 'vorn_term=xterm-256color\n"))
        self.assertIn("xterm-256color|", probe["stdin"])

        args = real["args"]
        self.assertEqual(args[:4], ["-o", "SetEnv=COLORTERM=truecolor TERM_PROGRAM=vorn",
                                    "-o", "SendEnv=COLORTERM TERM_PROGRAM TERM_PROGRAM_VERSION"])
        self.assertEqual(args[4], "-o")
        self.assertEqual(args[5], "ControlMaster=auto")
        control = re.fullmatch(r"ControlPath=(/tmp/vorn-ssh\.[A-Za-z0-9]{6})/socket", args[7])
        self.assertIsNotNone(control, args)
        self.assertEqual(args[8:11], ["-o", "ControlPersist=60", "-t"])
        self.assertEqual(args[11], "myhost")
        self.assertTrue(args[12].startswith("sh -c 'export VORN_REMOTE=1\n"), args[12])
        self.assertEqual(len(args), 13)
        self.assertEqual(real["env"]["TERM"], "xterm-256color")
        self.assertEqual(real["meta"], "user=alice\nhostname=example.test\n"
                         f"socket={control.group(1)}/socket\nproxied=0\n")

        self.assertEqual(retire["args"], ["-o", f"ControlPath={control.group(1)}/socket", "-O", "exit", "myhost"])
        self.assertFalse(os.path.exists(control.group(1)))
        self.assertEqual([n for n in os.listdir(self.v.runtime) if n.startswith("vorn-ssh-shell-")], [])
        out = self.since(start)
        self.assertLess(out.index(b"\x1b]7;ssh://example.test\x07"), out.index(b"\x1b]7;file://"))
        # The probe succeeded once: the next connection trusts the cache.
        self.assertTrue(os.path.exists(os.path.join(self.v.runtime, "vorn-terminfo-cache", "alice@example.test")))
        self.assertEqual(len(self.ssh("ssh myhost")), 2)

    def test_a_remote_command_or_a_blocking_flag_gets_no_bootstrap(self):
        self.open_session(env={"VORN_SSH_INTEGRATION": "1"})
        (real, retire) = self.ssh("ssh myhost uname -a")
        self.assertEqual(real["args"][4:6], ["-o", "ControlMaster=auto"])
        self.assertEqual(real["args"][10:], ["myhost", "uname", "-a"])
        self.assertEqual(retire["args"][-1], "myhost")
        for line, conn in (("ssh -N -L 8080:localhost:80 myhost", ["-N", "-L", "8080:localhost:80", "myhost"]),
                           ("ssh -fT myhost", ["-fT", "myhost"])):
            calls = self.ssh(line)
            real = [c for c in calls if "SendEnv=COLORTERM TERM_PROGRAM TERM_PROGRAM_VERSION" in c["args"]][0]
            self.assertNotIn("-t", real["args"], line)
            self.assertEqual(real["args"][-len(conn):], conn, line)

    def test_a_saved_password_is_used_for_this_call_only(self):
        hosts_dir = os.path.join(self.v.root, "askpass")
        write_file(os.path.join(hosts_dir, "hosts"), "other\nmyhost\n")
        askpass = write_file(os.path.join(hosts_dir, "vorn-askpass"), "#!/bin/sh\n", 0o755)
        self.open_session(env={"VORN_SSH_INTEGRATION": "1",
                               "VORN_ASKPASS_HOSTS": os.path.join(hosts_dir, "hosts")})
        for call in self.ssh("ssh myhost"):
            self.assertEqual(call["env"]["SSH_ASKPASS"], askpass)
            self.assertEqual(call["env"]["SSH_ASKPASS_REQUIRE"], "force")
            self.assertEqual(call["env"]["VORN_ASKPASS_ALIAS"], "myhost")
        out = self.run_line("/bin/sh -c 'echo \"askpass=[${SSH_ASKPASS-unset}]\"'", b"]\r\n")
        self.assertIn(b"askpass=[unset]", out)

    def test_a_configured_master_is_used_as_it_is(self):
        write_file(self.log + ".config", "controlpath /tmp/theirs/socket\ncontrolmaster auto\nproxycommand nc %h %p\n")
        self.open_session(env={"VORN_SSH_INTEGRATION": "1"})
        calls = self.ssh("ssh myhost uname")
        self.assertEqual(len(calls), 1, calls)
        self.assertFalse(any(a.startswith("ControlPath=") or a == "-O" for a in calls[0]["args"]), calls)
        self.assertEqual(calls[0]["meta"], "user=alice\nhostname=example.test\nsocket=/tmp/theirs/socket\nproxied=1\n")

    def test_a_persistent_session_command_names_one_session(self):
        persist = os.path.join(self.v.root, "persist")
        write_file(os.path.join(persist, "myhost"), "tmux new -A -s @VORN_SESSION@ || echo @VORN_SESSION@")
        write_file(self.log + ".config", "remotecommand echo hi\n")
        self.open_session(env={"VORN_SSH_INTEGRATION": "1", "VORN_PERSIST_DIR": persist})
        real = [c for c in self.ssh("ssh myhost") if "-t" in c["args"]][0]
        self.assertEqual(real["args"][-4:-1], ["-o", "RemoteCommand=none", "myhost"])
        m = re.fullmatch(r"tmux new -A -s (vorn-[0-9a-f]{6}) \|\| echo (vorn-[0-9a-f]{6})", real["args"][-1])
        self.assertIsNotNone(m, real["args"])
        self.assertEqual(m.group(1), m.group(2))

    def test_the_shim_function_for_a_bash_host_sends_valid_json(self):
        helpers = os.path.join(self.v.root, "helpers")
        write_file(os.path.join(helpers, "hosts"), "")
        write_file(os.path.join(helpers, "remote-shells"), "myhost /bin/bash\n")
        self.open_session(env={"VORN_SSH_INTEGRATION": "1", "VORN_HELPER_HOSTS": os.path.join(helpers, "hosts")})
        real = self.ssh("ssh myhost")[1]
        boot = real["args"][-1]
        self.assertTrue(boot.startswith("bash -c 'export VORN_REMOTE=1\n"), boot)
        # Run the bootstrap as a remote login shell would, without a terminal.
        remote_home = os.path.join(self.v.root, "remote")
        os.makedirs(os.path.join(remote_home, "a\nb"))
        script = 'cd "$HOME/a\nb" && vorn view "$(printf \'x\\ty\')"\nvorn frob\n'
        p = subprocess.run(["/bin/sh", "-c", boot], input=script.encode(), capture_output=True, timeout=30,
                           env={"HOME": remote_home, "PATH": "/usr/bin:/bin"}, start_new_session=True)
        m = re.search(rb"\x1b\]8801;vorn;([A-Za-z0-9_-]+)\x07Handed to Vorn on your computer\.\n", p.stdout)
        self.assertIsNotNone(m, p)
        text = m.group(1).decode()
        request = json.loads(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)))
        self.assertEqual(request, {"v": 1, "cmd": "view", "args": ["x\ty"], "cwd": remote_home + "/a\nb"})
        self.assertIn(b"vorn frob is not available on a remote host: only view, edit, jump, learn and ignore"
                      b" travel over the terminal.\n", p.stderr)



@unittest.skipUnless(SHELLS["zsh"], "zsh is needed")
class SshWrapperZsh(SshWrapper):
    shell = "zsh"

    def write_rc(self):
        write_file(os.path.join(self.v.home, ".zshrc"), f'PATH="{self.stubs}:$PATH"\n')


@unittest.skipUnless(SHELLS["fish"], "fish is needed")
class SshWrapperFish(SshWrapper):
    shell = "fish"
    status = "$status"

    def write_rc(self):
        write_file(os.path.join(self.v.config, "fish", "config.fish"), f"set -gx PATH {self.stubs} $PATH\n")


if __name__ == "__main__":
    unittest.main()
