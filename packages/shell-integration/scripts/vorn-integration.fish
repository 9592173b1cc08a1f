# vornd: fish shell integration.
#
# Loaded by fish/vendor_conf.d/vorn-shell-integration.fish before the user's
# config.fish. Reports to the terminal where prompts start and end (OSC 133
# A/B), when a command starts and how it ended (OSC 133 C/D), the working
# directory (OSC 7) and progress of long commands (OSC 9;4); puts the vorn
# shim on PATH, defines the vorn wrappers at the first prompt (after the
# user's configuration), and wraps ssh. Globals are __vorn_*, locals _vorn_*;
# settings come from VORN_* variables. Reports are written only to a terminal.

status is-interactive; or return 0
set -q __vorn_loaded; and return 0
set -g __vorn_loaded 1

set -g __vorn_executed
set -g __vorn_progress
set -g __vorn_uid (command id -u 2>/dev/null)
set -g __vorn_host (command hostname 2>/dev/null)
test -n "$__vorn_host"; or set __vorn_host $hostname

# ---- files ------------------------------------------------------------------

# The private per-user directory for the files the desktop terminal reads:
# XDG_RUNTIME_DIR when set, else TMP/vorn-UID made with mode 700. Either must
# be a real directory owned by us with mode 700; sets __vorn_pdir.
function __vorn_private_dir
    set -l _vorn_d
    if test -n "$XDG_RUNTIME_DIR"
        set _vorn_d $XDG_RUNTIME_DIR
    else
        set _vorn_d /tmp
        test -n "$TMPDIR"; and set _vorn_d $TMPDIR
        set _vorn_d (string replace -r '/$' '' -- $_vorn_d)/vorn-$__vorn_uid
        test -e $_vorn_d; or begin
            umask 077
            command mkdir -m 700 -- $_vorn_d
        end 2>/dev/null
    end
    test -d "$_vorn_d" -a ! -L "$_vorn_d" -a -O "$_vorn_d"; or return 1
    string match -q 'drwx------*' -- (command ls -ld -- $_vorn_d 2>/dev/null); or return 1
    set -g __vorn_pdir $_vorn_d
end

# Writes the rest of the arguments, one per line, to the private file $argv[1]:
# a new file first, then renamed over the old one.
function __vorn_write_private
    __vorn_private_dir; or return 1
    # Never through a link, nor over another user's file.
    test -L $__vorn_pdir/$argv[1]; and return 1
    test -e $__vorn_pdir/$argv[1] -a ! -O $__vorn_pdir/$argv[1]; and return 1
    set -l _vorn_tmp $__vorn_pdir/.$argv[1].$fish_pid
    if printf '%s\n' $argv[2..-1] 2>/dev/null >$_vorn_tmp
        and command mv -f -- $_vorn_tmp $__vorn_pdir/$argv[1] 2>/dev/null
        return 0
    end
    command rm -f -- $_vorn_tmp 2>/dev/null
    return 1
end

function __vorn_dump_path --on-event fish_prompt
    functions -e __vorn_dump_path
    __vorn_write_private vorn-path-$__vorn_uid (string join : -- $PATH)
    return 0
end

# ---- PATH -------------------------------------------------------------------

if test -n "$VORN_BIN_DIR" -a -d "$VORN_BIN_DIR"
    and not contains -- $VORN_BIN_DIR $PATH
    set -gx PATH $VORN_BIN_DIR $PATH
end

if test -n "$TMUX$STY$ZELLIJ"
    set -e CLAUDE_CODE_FORCE_TERMINAL_IMAGES
end

# ---- marks ------------------------------------------------------------------

# A command line matches when, without its leading NAME=value words, it is one
# of the '|'-separated entries of VORN_PROGRESS_COMMANDS or starts with one
# followed by a space.
function __vorn_progress_match
    test -n "$VORN_PROGRESS_COMMANDS"; or return 1
    set -l _vorn_line $argv[1]
    while string match -qr '^[A-Za-z_][A-Za-z0-9_]*=.* ' -- $_vorn_line
        set _vorn_line (string replace -r '^[^ ]* +' '' -- $_vorn_line)
    end
    for _vorn_entry in (string split '|' -- $VORN_PROGRESS_COMMANDS)
        test -n "$_vorn_entry"; or continue
        if test "$_vorn_line" = "$_vorn_entry"
            or string match -q -- "$_vorn_entry *" $_vorn_line
            return 0
        end
    end
    return 1
end

function __vorn_prompt_start --on-event fish_prompt
    set -l _vorn_status $status
    if not isatty stdout
        set -g __vorn_executed
        set -g __vorn_progress
        return 0
    end
    if test -n "$__vorn_executed"
        printf '\e]133;D;%s;aid=%s\a' $_vorn_status $fish_pid
    end
    if test -n "$__vorn_progress"
        if test $_vorn_status -eq 0
            printf '\e]9;4;5;0\a'
        else
            printf '\e]9;4;2\a'
        end
        set -g __vorn_progress
    end
    if test -n "$VORN_PROMPT_TOKEN" -a -z "$TMUX$STY$ZELLIJ"
        printf '\e]133;A;vorn=%s;aid=%s\a' $VORN_PROMPT_TOKEN $fish_pid
    else
        printf '\e]133;A;aid=%s\a' $fish_pid
    end
    set -g __vorn_executed
end

# The B mark belongs after the drawn prompt, so at the first prompt (after the
# user's configuration has chosen one) the prompt function is wrapped. fish
# captures the prompt's output, so the wrapper cannot ask for a terminal.
function __vorn_prompt_end --on-event fish_prompt
    functions -e __vorn_prompt_end
    isatty stdout; or return 0
    if not functions -q fish_prompt
        printf '\e]133;B\a'
        return 0
    end
    functions -c fish_prompt __vorn_user_prompt
    function fish_prompt
        __vorn_user_prompt
        printf '\e]133;B\a'
    end
end

function __vorn_preexec --on-event fish_preexec
    set -g __vorn_executed 1
    isatty stdout; or return 0
    printf '\e]133;C\a'
    if __vorn_progress_match "$argv[1]"
        set -g __vorn_progress 1
        printf '\e]9;4;3\a'
    end
end

# ---- working directory ------------------------------------------------------

# The path with '%' and control characters percent-encoded, so that the
# report stays one sequence and reads back as the same path.
function __vorn_url_path
    if not string match -qr '[%\x00-\x1f\x7f]' -- $argv[1]
        printf '%s' $argv[1]
        return
    end
    set -l _vorn_out
    for _vorn_c in (string split '' -- $argv[1])
        if string match -qr '^[%\x00-\x1f\x7f]$' -- $_vorn_c
            set _vorn_c (printf '%%%02X' "'$_vorn_c")
        end
        set -a _vorn_out $_vorn_c
    end
    string join '' -- $_vorn_out
end

# Writes the file:// report for $argv[1]; fails when it may not write.
function __vorn_osc7
    status is-command-substitution; and return 1
    isatty stdout; or return 1
    set -l _vorn_win
    if set -q VORN_WSL
        and set _vorn_win (command wslpath -m $argv[1] 2>/dev/null)
        and test -n "$_vorn_win"
        printf '\e]7;file://%s/%s\a' $__vorn_host (__vorn_url_path (string replace -r '^/' '' -- $_vorn_win))
    else
        printf '\e]7;file://%s%s\a' $__vorn_host (__vorn_url_path $argv[1])
    end
end

function __vorn_cwd_report --on-variable PWD
    __vorn_osc7 $PWD
    return 0
end

# fish's own cwd report would use the Linux spelling.
if set -q VORN_WSL; and not functions -q __fish_update_cwd_osc
    function __fish_update_cwd_osc
    end
end

# ---- history and keys -------------------------------------------------------

if test "$VORN_HISTORY_SCOPE" = shared
    function __vorn_history_merge --on-event fish_prompt
        history merge 2>/dev/null
    end
end

if test "$VORN_HISTORY_UP_ARROW" = prefix-search
    bind \e\[A history-prefix-search-backward 2>/dev/null
    bind \eOA history-prefix-search-backward 2>/dev/null
    bind \e\[B history-prefix-search-forward 2>/dev/null
    bind \eOB history-prefix-search-forward 2>/dev/null
end

# ---- wrappers and custom aliases --------------------------------------------

function __vorn_flag
    test -n "$VORN_FLAGS_DIR" -a -e "$VORN_FLAGS_DIR/$argv[1]"
end

function __vorn_wrap
    if __vorn_flag omit_prefix
        command vorn $argv
    else
        command $argv
    end
end

function __vorn_jump
    switch "$argv[1]"
        case add remove view ls import
            command vorn jump $argv
            return
    end
    for _vorn_arg in $argv
        if string match -q -- '-*' $_vorn_arg
            command vorn jump $argv
            return
        end
    end
    set -l _vorn_to
    if test (count $argv) -eq 0
        if test "$PWD" = "$HOME" -a -n "$VORN_JUMP_PREV"
            set _vorn_to $VORN_JUMP_PREV
        else
            set _vorn_to $HOME
        end
        set -g VORN_JUMP_PREV $PWD
        builtin cd -- $_vorn_to
        return
    end
    set _vorn_to (command vorn jump --no-cd $argv); or return
    test -n "$_vorn_to"; or return 1
    set -g VORN_JUMP_PREV $PWD
    builtin cd -- $_vorn_to
end

# In fish an alias is a function: a name is free when no function has it; with
# allow_overwrite the user's function goes.
function __vorn_should_wrap
    if __vorn_flag allow_overwrite
        functions -e -- $argv[1]
        return 0
    end
    not functions -q -- $argv[1]
end

function __vorn_install_wrappers --on-event fish_prompt
    functions -e __vorn_install_wrappers
    for _vorn_name in edit view watch learn connect watch:claude watch:codex watch:opencode
        __vorn_should_wrap $_vorn_name
        and eval "function $_vorn_name --wraps $_vorn_name; __vorn_wrap $_vorn_name \$argv; end"
    end
    if __vorn_should_wrap jump
        function jump
            if __vorn_flag omit_prefix
                __vorn_jump $argv
            else
                command jump $argv
            end
        end
    end
    if __vorn_should_wrap vorn
        function vorn
            if test "$argv[1]" = jump
                __vorn_jump $argv[2..-1]
            else
                command vorn $argv
            end
        end
    end
    if test -n "$VORN_CLI_ALIASES"
        for _vorn_piece in (string split '|' -- $VORN_CLI_ALIASES)
            string match -q -- '*=*' $_vorn_piece; or continue
            set -l _vorn_pair (string split -m 1 '=' -- $_vorn_piece)
            string match -qr '^[A-Za-z_][A-Za-z0-9_]*$' -- $_vorn_pair[1]; or continue
            string match -qr '^[A-Za-z_][A-Za-z0-9_]*$' -- $_vorn_pair[2]; or continue
            __vorn_should_wrap $_vorn_pair[1]; or continue
            if test $_vorn_pair[2] = jump
                eval "function $_vorn_pair[1]; __vorn_jump \$argv; end"
            else
                eval "function $_vorn_pair[1]; command vorn $_vorn_pair[2] \$argv; end"
            end
        end
    end
    functions -e __vorn_should_wrap
end

# ---- ssh --------------------------------------------------------------------

# Writes the ssh:// report for host $argv[1].
function __vorn_osc7_ssh
    status is-command-substitution; and return 0
    isatty stdout; or return 0
    set -l _vorn_h $argv[1]
    test -n "$_vorn_h"; or set _vorn_h unknown
    printf '\e]7;ssh://%s\a' $_vorn_h
end

if test "$VORN_SSH_INTEGRATION" = 1
    # The remote half of the shim for a bash host without one, the two-stage
    # start and the terminfo install: the same scripts as in the bash payload.
    # vorn-splice-quoted: __vorn_ssh_shim_script ssh-shim.bash
    # vorn-splice-quoted: __vorn_ssh_two_stage ssh-two-stage.sh
    # vorn-splice-quoted: __vorn_ssh_terminfo_script ssh-terminfo.sh

    # True when a connection argument blocks the bootstrap: N W O G T s, with
    # the value-taking letters ending their argument.
    function __vorn_ssh_blocked
        set -l _vorn_skip
        for _vorn_a in $argv
            if test -n "$_vorn_skip"
                set _vorn_skip
                continue
            end
            test "x$_vorn_a" = x--; and return 1
            string match -qr '^-.' -- $_vorn_a; or continue
            set -l _vorn_letters (string split '' -- (string sub -s 2 -- $_vorn_a))
            set -l _vorn_i 0
            for _vorn_c in $_vorn_letters
                set _vorn_i (math $_vorn_i + 1)
                if string match -qr '^[NWOGTs]$' -- $_vorn_c
                    return 0
                end
                if string match -qr '^[bceilmopBDEFIJLPQRSw]$' -- $_vorn_c
                    test $_vorn_i -eq (count $_vorn_letters); and set _vorn_skip 1
                    break
                end
            end
        end
        return 1
    end

    # True when the file $argv[1] has the line $argv[2] (or $argv[3]).
    function __vorn_ssh_has_line
        test -r "$argv[1]"; or return 1
        set -l _vorn_want $argv[2..-1]
        while read -l _vorn_l
            contains -- "$_vorn_l" $_vorn_want; and return 0
        end <$argv[1]
        return 1
    end

    # True when remote-shells records bash for $argv[2] (or $argv[3]).
    function __vorn_ssh_remote_bash
        test -r "$argv[1]"; or return 1
        set -l _vorn_want $argv[2..-1]
        while read -l _vorn_h _vorn_s
            test (string replace -r '.*/' '' -- "$_vorn_s") = bash; or continue
            contains -- "$_vorn_h" $_vorn_want; and return 0
        end <$argv[1]
        return 1
    end

    function ssh --wraps ssh
        set -l _vorn_term xterm-256color
        set -l _vorn_unix
        set -l _vorn_opts -o "SetEnv=COLORTERM=truecolor TERM_PROGRAM=vorn" -o "SendEnv=COLORTERM TERM_PROGRAM TERM_PROGRAM_VERSION"
        set -l _vorn_user
        set -l _vorn_host
        set -l _vorn_batch
        set -l _vorn_rtty
        set -l _vorn_stype
        set -l _vorn_rcmd
        set -l _vorn_alias
        set -l _vorn_cpath
        set -l _vorn_cmaster
        set -l _vorn_proxied 0
        for _vorn_line in (command ssh -G $argv 2>/dev/null)
            set -l _vorn_kv (string split -m 1 ' ' -- $_vorn_line)
            set -l _vorn_v "$_vorn_kv[2]"
            switch $_vorn_kv[1]
                case user
                    set _vorn_user $_vorn_v
                case hostname
                    set _vorn_host $_vorn_v
                case batchmode
                    set _vorn_batch $_vorn_v
                case requesttty
                    set _vorn_rtty $_vorn_v
                case sessiontype
                    set _vorn_stype $_vorn_v
                case remotecommand
                    set _vorn_rcmd $_vorn_v
                case host
                    set _vorn_alias $_vorn_v
                case controlpath
                    test "$_vorn_v" = none; or set _vorn_cpath $_vorn_v
                case controlmaster
                    set _vorn_cmaster $_vorn_v
                case proxycommand
                    test "$_vorn_v" = none; or set _vorn_proxied 1
            end
        end

        # A saved password, for this call only; decided before the probe so
        # the probe uses it too.
        if test -n "$VORN_ASKPASS_HOSTS" -a -n "$_vorn_alias"
            set -l _vorn_askpass (command dirname -- $VORN_ASKPASS_HOSTS)/vorn-askpass
            if test -x $_vorn_askpass
                and __vorn_ssh_has_line $VORN_ASKPASS_HOSTS $_vorn_alias
                set -fx SSH_ASKPASS $_vorn_askpass
                set -fx SSH_ASKPASS_REQUIRE force
                set -fx VORN_ASKPASS_ALIAS $_vorn_alias
            end
        end

        # Nothing would ever create this socket.
        if test -n "$_vorn_cpath" -a "$_vorn_cmaster" = no -a ! -S "$_vorn_cpath"
            set _vorn_cpath
        end

        set -l _vorn_n
        set -l _vorn_cmd
        set -l _vorn_scan (command vorn ssh scan-argv -- $argv 2>/dev/null)
        if test (count $_vorn_scan) -eq 1
            and set -l _vorn_m (string match -r '^conn=([0-9]+) cmd=([01])$' -- $_vorn_scan)
            and test $_vorn_m[2] -le (count $argv)
            set _vorn_n $_vorn_m[2]
            set _vorn_cmd $_vorn_m[3]
        end
        set -l _vorn_conn
        if test -n "$_vorn_n"; and test $_vorn_n -gt 0
            set _vorn_conn $argv[1..$_vorn_n]
        end

        set -l _vorn_cdir
        set -l _vorn_meta
        if test -n "$_vorn_host" -a -n "$_vorn_n"
            if test -z "$_vorn_cpath"
                if set _vorn_cdir (command mktemp -d /tmp/vorn-ssh.XXXXXX 2>/dev/null)
                    and test -n "$_vorn_cdir"
                    set _vorn_cpath $_vorn_cdir/socket
                    set -a _vorn_opts -o ControlMaster=auto -o ControlPath=$_vorn_cpath -o ControlPersist=60
                else
                    set _vorn_cdir
                end
            end

            set -l _vorn_target "$_vorn_user@$_vorn_host"
            set -l _vorn_marker
            if __vorn_private_dir; and not string match -q '*/*' -- $_vorn_target
                set _vorn_marker $__vorn_pdir/vorn-terminfo-cache/$_vorn_target
            end
            set -l _vorn_local_term xterm-256color
            test -n "$TERM"; and set _vorn_local_term $TERM
            if test -n "$_vorn_marker" -a -e "$_vorn_marker"
                set _vorn_term $_vorn_local_term
                set _vorn_unix 1
            else if test "$_vorn_cmd" = 0; and command -q infocmp
                and set -l _vorn_entry (command infocmp -0 -x 2>/dev/null)
                and test -n "$_vorn_entry"
                set -l _vorn_want $_vorn_local_term
                string match -qr '[^A-Za-z0-9._+-]' -- $_vorn_want; and set _vorn_want xterm-256color
                set -l _vorn_probe -o ControlMaster=no -o ControlPath=none
                test -n "$_vorn_rcmd"; and set -a _vorn_probe -o RemoteCommand=none
                if printf '%s\n' $_vorn_entry | command ssh $_vorn_probe $_vorn_conn "/bin/sh -c 'vorn_term=$_vorn_want
$__vorn_ssh_terminfo_script'" >/dev/null 2>&1
                    set _vorn_term $_vorn_local_term
                    set _vorn_unix 1
                    if test -n "$_vorn_marker"
                        begin
                            umask 077
                            command mkdir -p -- (string replace -r '/[^/]*$' '' -- $_vorn_marker)
                            and command touch -- $_vorn_marker
                        end 2>/dev/null
                    end
                else if test -n "$VORN_DEBUG_SSH"
                    printf 'vorn: terminfo probe failed for %s; TERM stays xterm-256color\n' $_vorn_target >&2
                end
            end

            if __vorn_write_private vorn-ssh-shell-$fish_pid.meta "user=$_vorn_user" "hostname=$_vorn_host" "socket=$_vorn_cpath" "proxied=$_vorn_proxied"
                set _vorn_meta $__vorn_pdir/vorn-ssh-shell-$fish_pid.meta
            end
        end

        # The bootstrap, only for an interactive login that nothing forbids.
        set -l _vorn_boot
        if test -n "$_vorn_n" -a "$_vorn_cmd" = 0 -a "$_vorn_batch" != yes -a "$_vorn_rtty" != false
            and test "$_vorn_stype" != none -a "$_vorn_stype" != subsystem
            and isatty stdin
            and not __vorn_ssh_blocked $_vorn_conn
            set -l _vorn_persist
            set -l _vorn_helpers "$VORN_HELPER_HOSTS"
            if test -n "$VORN_PERSIST_DIR" -a -n "$_vorn_alias"
                and not string match -qr '/|^\.' -- $_vorn_alias
                set _vorn_persist $VORN_PERSIST_DIR/$_vorn_alias
            end
            if test -n "$_vorn_persist" -a -f "$_vorn_persist" -a -r "$_vorn_persist" -a -s "$_vorn_persist"
                set -l _vorn_session (printf 'vorn-%06x' (random 0 16777215))
                set _vorn_boot (string replace -a '@VORN_SESSION@' $_vorn_session -- (string collect <$_vorn_persist))
                set -a _vorn_opts -t
                test -n "$_vorn_rcmd"; and set -a _vorn_opts -o RemoteCommand=none
            else if test -n "$_vorn_rcmd"
            else if test -n "$_vorn_helpers"; and __vorn_ssh_has_line $_vorn_helpers $_vorn_alias "$_vorn_user@$_vorn_host"
                set _vorn_boot "sh -c '$__vorn_ssh_two_stage'"
                set -a _vorn_opts -t
            else if test "$VORN_REMOTE_HELPER_POLICY" != never -a -n "$_vorn_helpers"
                and __vorn_ssh_remote_bash (command dirname -- $_vorn_helpers)/remote-shells $_vorn_alias "$_vorn_user@$_vorn_host"
                set _vorn_boot "bash -c '$__vorn_ssh_shim_script'"
                set -a _vorn_opts -t
            else if test -n "$_vorn_unix" -a "$VORN_REMOTE_HELPER_POLICY" != never
                set _vorn_boot "sh -c '$__vorn_ssh_two_stage'"
                set -a _vorn_opts -t
            end
        end

        __vorn_osc7_ssh $_vorn_host
        TERM=$_vorn_term command ssh $_vorn_opts $argv $_vorn_boot
        set -l _vorn_status $status

        test -n "$_vorn_meta"; and command rm -f -- $_vorn_meta
        if test -n "$_vorn_cdir"
            command ssh -o ControlPath=$_vorn_cdir/socket -O exit $_vorn_conn >/dev/null 2>&1
            command rm -rf -- $_vorn_cdir
        end
        for _vorn_old in /tmp/vorn-ssh.*
            test -d $_vorn_old -a ! -L $_vorn_old; and command rmdir -- $_vorn_old 2>/dev/null
        end
        __vorn_osc7 $PWD
        return $_vorn_status
    end
end

__vorn_cwd_report
