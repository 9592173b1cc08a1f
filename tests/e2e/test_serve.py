"""`vornd serve` driven through its pipes as the desktop terminal drives it:
one JSON-RPC request per line in, one compact response per line out."""

import base64
import json
import os
import selectors
import socket
import subprocess
import time
import unittest

from harness import VORND, VorndTestCase

LINE_MAX = 4194304


class ServeProcess:
    """One running `vornd serve` with line-wise access to its output."""

    def __init__(self, env):
        self.proc = env.popen("serve", stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        self._buf = b""
        self._next_id = 0

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def read_line(self, timeout=10.0):
        """The next output line as text, or None when nothing came in time."""
        deadline = time.monotonic() + timeout
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        try:
            while b"\n" not in self._buf:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    return None
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    return None
                self._buf += chunk
        finally:
            sel.close()
        line, _, self._buf = self._buf.partition(b"\n")
        return line.decode()

    def exchange(self, line, timeout=10.0):
        self.send_raw(line.encode() + b"\n" if isinstance(line, str) else line)
        return self.read_line(timeout)

    def read_response(self, timeout=10.0):
        """The next line that is not a stats.tick notification, as JSON."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.read_line(max(0.0, deadline - time.monotonic()))
            if line is None:
                return None
            msg = json.loads(line)
            if msg.get("method") != "stats.tick":
                return msg

    def call(self, method, params=None, timeout=10.0):
        self._next_id += 1
        req = {"jsonrpc": "2.0", "id": self._next_id, "method": method}
        if params is not None:
            req["params"] = params
        self.send_raw((json.dumps(req) + "\n").encode())
        msg = self.read_response(timeout)
        if msg is None:
            raise AssertionError(f"no answer to {method}")
        if msg.get("id") != self._next_id:
            raise AssertionError(f"answer for another id: {msg}")
        return msg

    def finish(self, timeout=10.0):
        """Closes standard input; returns (exit status, standard error)."""
        self.proc.stdin.close()
        err = self.proc.stderr.read()
        self.proc.wait(timeout)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, err.decode()


class ServeTestCase(VorndTestCase):
    def setUp(self):
        super().setUp()
        self.s = ServeProcess(self.v)
        self.addCleanup(self._kill)

    def _kill(self):
        if self.s.proc.poll() is None:
            self.s.proc.kill()
            self.s.proc.wait()
        for f in (self.s.proc.stdin, self.s.proc.stdout, self.s.proc.stderr):
            try:
                f.close()
            except (OSError, ValueError):
                pass

    def result(self, method, params=None):
        msg = self.s.call(method, params)
        self.assertIn("result", msg, msg)
        return msg["result"]

    def error(self, method, params=None):
        msg = self.s.call(method, params)
        self.assertIn("error", msg, msg)
        return msg["error"]


def err_line(code, message, id_text="null"):
    return ('{"error":{"code":%d,"message":%s},"id":%s,"jsonrpc":"2.0"}'
            % (code, json.dumps(message, ensure_ascii=False), id_text))


class LineProtocolTest(ServeTestCase):
    def test_every_validation_case_gets_its_exact_line(self):
        cases = [
            ('[{"jsonrpc":"2.0","id":1,"method":"hello"}]',
             err_line(-32600, "batch requests are not supported; send one request per line")),
            ("42", err_line(-32600, "request must be a JSON object")),
            ('{"jsonrpc":"2.0","id":{},"method":"hello"}',
             err_line(-32600, "id must be a string, a number, or null")),
            ('{"jsonrpc":"2.0","id":false,"method":"hello"}',
             err_line(-32600, "id must be a string, a number, or null")),
            ('{"id":1,"method":"hello"}', err_line(-32600, 'jsonrpc must be the string "2.0"', "1")),
            ('{"jsonrpc":"1.0","id":"x","method":"hello"}',
             err_line(-32600, 'jsonrpc must be the string "2.0"', '"x"')),
            ('{"method":"hello"}', err_line(-32600, 'jsonrpc must be the string "2.0"')),
            ('{"jsonrpc":"2.0","id":2,"method":["hello"]}', err_line(-32600, "method must be a string", "2")),
            ('{"jsonrpc":"2.0","id":3}', err_line(-32600, "method must be a string", "3")),
            ('{"jsonrpc":"2.0","id":4,"method":"hello","params":[]}',
             err_line(-32602, "params must be an object; positional params are not supported", "4")),
            ('{"jsonrpc":"2.0","id":5,"method":"hello","params":7}',
             err_line(-32602, "params must be an object or an array", "5")),
            ('{"jsonrpc":"2.0","id":null,"method":"remote.status"}',
             err_line(-32601, "unknown method: remote.status")),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(self.s.exchange(line), want)

        for bad in ['{"jsonrpc":"2.0",', "{} x", "tru"]:
            with self.subTest(line=bad):
                msg = json.loads(self.s.exchange(bad))
                self.assertEqual(msg["error"]["code"], -32700)
                self.assertTrue(msg["error"]["message"].startswith("invalid JSON: "), msg)
                self.assertIn("line 1 column", msg["error"]["message"])
                self.assertIsNone(msg["id"])

        msg = json.loads(self.s.exchange(b'{"a":"\xc3"}\n'))
        self.assertEqual(msg["error"]["code"], -32700)
        self.assertTrue(msg["error"]["message"].startswith("input is not valid UTF-8: "), msg)
        self.assertIn("6", msg["error"]["message"])  # the byte index of the bad sequence

    def test_notifications_and_blank_lines_get_no_answer(self):
        self.s.send_raw(b"\n   \r\n")
        self.s.send_raw(b'{"jsonrpc":"2.0","method":"hello"}\n')
        self.s.send_raw(b'{"jsonrpc":"2.0","method":"no.such"}\n')
        # The next answer is the one to this request: nothing came before it.
        self.assertEqual(self.s.exchange('{"jsonrpc":"2.0","id":"last","method":"nope"}'),
                         err_line(-32601, "unknown method: nope", '"last"'))
        status, err = self.s.finish()
        self.assertEqual(status, 0)
        self.assertEqual(err, "vornd: notification no.such failed: [-32601] unknown method: no.such\n")

    def test_line_bound_counts_the_newline_and_the_next_line_is_answered(self):
        req = b'{"jsonrpc":"2.0","id":1,"method":"nope"}'
        exact = req + b" " * (LINE_MAX - len(req) - 1) + b"\n"
        self.assertEqual(len(exact), LINE_MAX)
        self.assertEqual(self.s.exchange(exact, timeout=30),
                         err_line(-32601, "unknown method: nope", "1"))
        over = req + b" " * (LINE_MAX - len(req)) + b"\n"
        self.assertEqual(self.s.exchange(over, timeout=30),
                         err_line(-32700, "request line exceeds 4194304 bytes"))
        self.assertEqual(self.s.exchange('{"jsonrpc":"2.0","id":2,"method":"nope"}'),
                         err_line(-32601, "unknown method: nope", "2"))

    def test_last_request_without_newline_is_answered_before_exit(self):
        self.s.send_raw(b'{"jsonrpc":"2.0","id":9,"method":"nope"}')
        self.s.proc.stdin.close()
        self.assertEqual(self.s.read_line(), err_line(-32601, "unknown method: nope", "9"))
        self.assertEqual(self.s.proc.wait(10), 0)

    def test_closed_output_ends_quietly_with_status_zero(self):
        self.s.proc.stdout.close()
        try:
            for i in range(50):
                self.s.send_raw(b'{"jsonrpc":"2.0","id":%d,"method":"nope"}\n' % i)
        except BrokenPipeError:
            pass
        status, err = self.s.finish()
        self.assertEqual(status, 0)
        self.assertEqual(err, "")

    def test_read_error_ends_with_status_two(self):
        fd = os.open(self.v.home, os.O_RDONLY | os.O_DIRECTORY)  # read() on it fails
        try:
            done = subprocess.run([VORND, "serve"], stdin=fd, capture_output=True, env=self.v.env,
                                  cwd=self.v.home, timeout=30)
        finally:
            os.close(fd)
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr.decode(), "vornd: serve: Is a directory (os error 21)\n")


class MethodsTest(ServeTestCase):
    def test_hello(self):
        r = self.result("hello")
        self.assertEqual(sorted(r), ["addrs", "arch", "caps", "hostname", "os", "version"])
        self.assertEqual(r["version"], "0.6.0")
        self.assertEqual(r["os"], "linux")
        self.assertEqual(r["arch"], "x86_64")
        self.assertEqual(r["caps"], ["stats", "fs", "daemon"])
        self.assertEqual(r["hostname"], socket.gethostname())
        self.assertEqual(len(r["addrs"]), len(set(r["addrs"])))
        for a in r["addrs"]:
            self.assertFalse(a.startswith("127.") or a in ("::1", "::") or a.startswith("fe80:"), a)

        # With the shim installed the caps grow by "shim".
        bin_dir = os.path.join(self.v.home, ".local", "share", "vorn", "bin")
        os.makedirs(bin_dir)
        open(os.path.join(bin_dir, "vornd"), "w").close()
        os.symlink("vornd", os.path.join(bin_dir, "vorn"))
        self.assertEqual(self.result("hello")["caps"], ["stats", "fs", "daemon", "shim"])

    def test_hello_on_a_loopback_only_host_has_no_addrs(self):
        try:
            done = subprocess.run(["unshare", "-n", VORND, "serve"], env=self.v.env, cwd=self.v.home,
                                  input=b'{"jsonrpc":"2.0","id":1,"method":"hello"}\n',
                                  capture_output=True, timeout=30)
        except FileNotFoundError:
            self.skipTest("no unshare")
        if done.returncode != 0 and b"unshare" in done.stderr:
            self.skipTest("cannot make a network namespace here")
        self.assertEqual(json.loads(done.stdout)["result"]["addrs"], [])

    def test_stats_get_is_plausible(self):
        r = self.result("stats.get")
        self.assertEqual(sorted(r), ["cpu_pct", "disk", "hostname", "load", "mem", "net", "uptime_s"])
        self.assertEqual(r["hostname"], socket.gethostname())
        self.assertGreater(r["uptime_s"], 0)
        self.assertEqual(len(r["load"]), 3)
        self.assertTrue(0 <= r["cpu_pct"] <= 100)
        self.assertEqual(round(r["cpu_pct"], 1), r["cpu_pct"])
        self.assertGreater(r["mem"]["total"], 0)
        self.assertLessEqual(r["mem"]["used"], r["mem"]["total"])
        self.assertGreater(r["disk"]["total"], 0)
        self.assertLessEqual(r["disk"]["used"], r["disk"]["total"])
        self.assertTrue(os.path.realpath(self.v.home).startswith(r["disk"]["mount"]), r["disk"])
        self.assertIn("rx_bytes", r["net"])
        # A second reading right away reuses the first one's CPU sample.
        self.assertEqual(sorted(self.result("stats.get", {"path": "/"})), sorted(r))
        self.assertEqual(self.result("stats.get", {"path": "/"})["disk"]["mount"], "/")

        e = self.error("stats.get", {"path": "rel"})
        self.assertEqual(e, {"code": -32602, "message": 'path "rel" must be absolute or start with ~/'})
        e = self.error("stats.get", {"path": 3})
        self.assertEqual(e, {"code": -32602, "message": "path must be a string"})
        e = self.error("stats.get", {"path": "/no/such/dir"})
        self.assertEqual(e["data"], {"errno": 2, "op": "statvfs", "path": "/no/such/dir"})

    def test_subscription_ticks_until_interval_zero(self):
        self.assertEqual(self.result("stats.subscribe", {"interval_ms": 10}), {"interval_ms": 250, "ok": True})
        ticks = []
        deadline = time.monotonic() + 15
        while len(ticks) < 2 and time.monotonic() < deadline:
            line = self.s.read_line(timeout=max(0.0, deadline - time.monotonic()))
            if line is None:
                break
            ticks.append(json.loads(line))
        self.assertEqual(len(ticks), 2, ticks)
        for t in ticks:
            self.assertEqual(sorted(t), ["jsonrpc", "method", "params"])
            self.assertEqual(t["method"], "stats.tick")
            self.assertIn("cpu_pct", t["params"])

        # A second subscription reuses the one worker thread.
        self.assertEqual(self.result("stats.subscribe", {"interval_ms": 300}), {"interval_ms": 300, "ok": True})
        self.assertEqual(len(os.listdir(f"/proc/{self.s.proc.pid}/task")), 2)

        self.assertEqual(self.result("stats.subscribe", {"interval_ms": 0}), {"interval_ms": 0, "ok": True})
        time.sleep(1.0)  # a tick already being taken may still land
        while self.s.read_line(timeout=0.1) is not None:
            pass
        self.assertIsNone(self.s.read_line(timeout=1.5))

        self.assertEqual(self.error("stats.subscribe", {"interval_ms": 1000.0})["message"],
                         "interval_ms must be a non-negative integer")
        self.assertEqual(self.error("stats.subscribe", {"interval_ms": "1"})["message"],
                         "interval_ms must be a number")
        self.assertEqual(self.result("stats.subscribe", {"interval_ms": 86400000})["interval_ms"], 3600000)

    def test_subscription_with_relative_path_reports_on_stderr(self):
        self.assertEqual(self.result("stats.subscribe", {"interval_ms": 250, "path": "rel"}),
                         {"interval_ms": 250, "ok": True})
        self.assertIsNone(self.s.read_line(timeout=1.5))  # no notification for a failed tick
        self.s.proc.kill()
        self.s.proc.wait()
        err = self.s.proc.stderr.read().decode()
        self.assertIn('vornd: stats.tick failed: [-32602] path "rel" must be absolute or start with ~/\n', err)


class FileSystemTest(ServeTestCase):
    def test_list_orders_by_bytes_and_hides_dot_files(self):
        d = os.path.join(self.v.home, "dir")
        os.makedirs(os.path.join(d, ".git"))
        for name in ("b", "A"):
            with open(os.path.join(d, name), "w") as f:
                f.write("x")
        os.symlink("b", os.path.join(d, "c-link"))
        names = [e["name"] for e in self.result("fs.list", {"path": "~/dir"})["entries"]]
        self.assertEqual(names, ["A", "b", "c-link"])
        entries = self.result("fs.list", {"path": d, "hidden": True})["entries"]
        self.assertEqual([e["name"] for e in entries], [".git", "A", "b", "c-link"])
        self.assertEqual(entries[0]["kind"], "dir")
        self.assertEqual(entries[2], {"kind": "file", "mode": entries[2]["mode"], "mtime": entries[2]["mtime"],
                                      "name": "b", "size": 1, "target": None})
        self.assertEqual(entries[3]["kind"], "symlink")
        self.assertEqual(entries[3]["target"], "b")

        self.assertEqual(self.error("fs.list", {"path": d, "hidden": "yes"})["message"], "hidden must be a boolean")
        self.assertEqual(self.error("fs.list", {"path": None})["message"], "path must be a string")
        self.assertEqual(self.error("fs.list")["message"], "missing required param: path")
        missing = os.path.join(d, "none")
        self.assertEqual(self.error("fs.list", {"path": missing}),
                         {"code": -32000, "data": {"errno": 2, "op": "list", "path": missing},
                          "message": f"list {missing}: No such file or directory (os error 2)"})

    def test_stat_reports_links_without_following(self):
        os.symlink("nowhere", os.path.join(self.v.home, "dangling"))
        r = self.result("fs.stat", {"path": "~/dangling"})
        self.assertEqual(r["kind"], "symlink")
        self.assertEqual(r["target"], "nowhere")
        self.assertEqual(r["size"], len("nowhere"))
        self.assertEqual(sorted(r), ["kind", "mode", "mtime", "size", "target"])
        self.assertEqual(self.result("fs.stat", {"path": "/"})["kind"], "dir")
        gone = os.path.join(self.v.home, "gone")
        self.assertEqual(self.error("fs.stat", {"path": gone})["data"], {"errno": 2, "op": "stat", "path": gone})

    def test_read_is_bounded_with_the_eof_rule(self):
        path = os.path.join(self.v.home, "big")
        blob = bytes(range(256)) * (3 * 4096)  # 3 MiB
        with open(path, "wb") as f:
            f.write(blob)
        r = self.result("fs.read", {"path": path, "len": 5000000})
        self.assertEqual(base64.b64decode(r["data"]), blob[:1048576])
        self.assertFalse(r["eof"])
        r = self.result("fs.read", {"path": path, "offset": 2097152, "len": 5000000})
        self.assertEqual(base64.b64decode(r["data"]), blob[2097152:])
        self.assertTrue(r["eof"])
        self.assertEqual(self.result("fs.read", {"path": path, "offset": 3145728, "len": 0}),
                         {"data": "", "eof": True})
        self.assertEqual(self.result("fs.read", {"path": path, "len": 0}), {"data": "", "eof": False})

        self.assertEqual(self.error("fs.read", {"path": path, "offset": -1})["message"],
                         "offset must be a non-negative integer")
        self.assertEqual(self.error("fs.read", {"path": path, "offset": "10"})["message"], "offset must be a number")
        self.assertEqual(self.error("fs.read", {"path": self.v.home}),
                         {"code": -32000, "message": f"read {self.v.home}: Is a directory"})

    def test_fifo_is_refused_without_hanging(self):
        fifo = os.path.join(self.v.home, "fifo")
        os.mkfifo(fifo)
        e = self.error("fs.read", {"path": fifo})
        self.assertEqual(e, {"code": -32000, "message": f"read {fifo}: Not a regular file"})
        self.assertEqual(self.error("fs.list", {"path": fifo})["data"]["op"], "list")
        # Still serving afterwards.
        self.assertEqual(self.result("fs.stat", {"path": fifo})["kind"], "other")


class UninstallTest(ServeTestCase):
    def test_plan_lists_five_paths_and_apply_spares_the_data_directory(self):
        root = os.path.join(self.v.home, ".local", "share", "vorn")
        paths = [os.path.join(root, p) for p in ("bin/vornd", "bin/vorn", "vornd.json", "vorn-helper",
                                                 "helper.json")]
        self.assertEqual(self.result("uninstall.plan"), {"paths": paths})  # none exists yet

        os.makedirs(os.path.join(root, "bin"))
        os.makedirs(self.v.data_dir)
        for p in (paths[0], paths[2], paths[4], self.v.log_path):
            with open(p, "w") as f:
                f.write("x")
        os.symlink("vornd", paths[1])
        self.assertEqual(self.result("uninstall.plan"), {"paths": paths})
        self.assertEqual(self.result("uninstall.apply"), {"removed": [paths[0], paths[1], paths[2], paths[4]]})
        for p in paths:
            self.assertFalse(os.path.lexists(p), p)
        self.assertFalse(os.path.exists(os.path.join(root, "bin")))
        self.assertTrue(os.path.exists(self.v.log_path))
        self.assertEqual(self.result("uninstall.apply"), {"removed": []})


if __name__ == "__main__":
    unittest.main()
