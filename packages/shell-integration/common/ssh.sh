# The ssh wrapper of the bash and zsh payloads, one text for both: the
# embedder (cmake/embed.cmake) puts it in place of a payload's line
# "# vorn-splice: ssh.sh". It uses the payload's __vorn_private_dir,
# __vorn_write_private and __vorn_osc7; zsh runs its functions under its own
# emulation.

# Writes the ssh:// report for host $1.
__vorn_osc7_ssh() {
  [ "${BASH_SUBSHELL:-${ZSH_SUBSHELL:-0}}" = 0 ] && [ -t 1 ] || return 0
  builtin printf '\033]7;ssh://%s\007' "${1:-unknown}"
}

if [ "${VORN_SSH_INTEGRATION-}" = 1 ]; then
  # The remote half of the shim for a bash host without one: a bash function
  # that hands view, edit, jump, learn and ignore to the desktop terminal.
  # Kept free of single quotes: it travels inside one.
  # vorn-splice-quoted: __vorn_ssh_shim_script ssh-shim.bash

  # Two stages: the profile files run in the first, the interactive ones in
  # the second, so a profile that assigns PATH outright cannot drop the shim.
  # vorn-splice-quoted: __vorn_ssh_two_stage ssh-two-stage.sh

  # Installs the terminal's entry on the remote host unless it knows it.
  # vorn_term is prepended by the caller.
  # vorn-splice-quoted: __vorn_ssh_terminfo_script ssh-terminfo.sh

  # True when a connection argument blocks the bootstrap: N W O G T s, with
  # the value-taking letters ending their argument.
  __vorn_ssh_blocked() {
    [ -z "${ZSH_VERSION-}" ] || emulate -L zsh
    local _vorn_a _vorn_i _vorn_c _vorn_skip=
    for _vorn_a in "$@"; do
      if [ -n "$_vorn_skip" ]; then _vorn_skip=; continue; fi
      case $_vorn_a in
        --) return 1 ;;
        -?*) ;;
        *) continue ;;
      esac
      for ((_vorn_i = 1; _vorn_i < ${#_vorn_a}; _vorn_i++)); do
        _vorn_c=${_vorn_a:$_vorn_i:1}
        case $_vorn_c in
          [NWOGTs]) return 0 ;;
          [bceilmopBDEFIJLPQRSw])
            [ $((_vorn_i + 1)) -eq ${#_vorn_a} ] && _vorn_skip=1
            break ;;
        esac
      done
    done
    return 1
  }

  # True when the file $1 has the line $2 (or $3).
  __vorn_ssh_has_line() {
    [ -r "$1" ] || return 1
    local _vorn_l
    while IFS= read -r _vorn_l || [ -n "$_vorn_l" ]; do
      [ "$_vorn_l" = "$2" ] && return 0
      [ -n "${3-}" ] && [ "$_vorn_l" = "$3" ] && return 0
    done <"$1"
    return 1
  }

  # True when remote-shells records bash for $2 (or $3).
  __vorn_ssh_remote_bash() {
    [ -r "$1" ] || return 1
    local _vorn_h _vorn_s
    while read -r _vorn_h _vorn_s || [ -n "$_vorn_h" ]; do
      [ "${_vorn_s##*/}" = bash ] || continue
      [ "$_vorn_h" = "$2" ] && return 0
      [ -n "${3-}" ] && [ "$_vorn_h" = "$3" ] && return 0
    done <"$1"
    return 1
  }

  ssh() {
    [ -z "${ZSH_VERSION-}" ] || { emulate -L zsh; setopt no_nomatch; }
    local _vorn_term=xterm-256color _vorn_unix= _vorn_status
    local -a _vorn_opts=(-o "SetEnv=COLORTERM=truecolor TERM_PROGRAM=vorn"
                         -o "SendEnv=COLORTERM TERM_PROGRAM TERM_PROGRAM_VERSION")
    local _vorn_user= _vorn_host= _vorn_batch= _vorn_rtty= _vorn_stype= _vorn_rcmd=
    local _vorn_alias= _vorn_cpath= _vorn_cmaster= _vorn_proxied=0 _vorn_k _vorn_v
    while IFS=' ' read -r _vorn_k _vorn_v; do
      case $_vorn_k in
        user) _vorn_user=$_vorn_v ;;
        hostname) _vorn_host=$_vorn_v ;;
        batchmode) _vorn_batch=$_vorn_v ;;
        requesttty) _vorn_rtty=$_vorn_v ;;
        sessiontype) _vorn_stype=$_vorn_v ;;
        remotecommand) _vorn_rcmd=$_vorn_v ;;
        host) _vorn_alias=$_vorn_v ;;
        controlpath) [ "$_vorn_v" = none ] || _vorn_cpath=$_vorn_v ;;
        controlmaster) _vorn_cmaster=$_vorn_v ;;
        proxycommand) [ "$_vorn_v" = none ] || _vorn_proxied=1 ;;
      esac
    done < <(command ssh -G "$@" 2>/dev/null)

    # A saved password, for this call only; decided before the probe so the
    # probe uses it too.
    local _vorn_askpass
    if [ -n "${VORN_ASKPASS_HOSTS-}" ] && [ -n "$_vorn_alias" ]; then
      _vorn_askpass=$(command dirname -- "$VORN_ASKPASS_HOSTS")/vorn-askpass
      if [ -x "$_vorn_askpass" ] && __vorn_ssh_has_line "$VORN_ASKPASS_HOSTS" "$_vorn_alias"; then
        local -x SSH_ASKPASS="$_vorn_askpass" SSH_ASKPASS_REQUIRE=force VORN_ASKPASS_ALIAS="$_vorn_alias"
      fi
    fi

    # Nothing would ever create this socket.
    if [ -n "$_vorn_cpath" ] && [ "$_vorn_cmaster" = no ] && [ ! -S "$_vorn_cpath" ]; then
      _vorn_cpath=
    fi

    local _vorn_scan _vorn_n= _vorn_cmd=
    _vorn_scan=$(command vorn ssh scan-argv -- "$@" 2>/dev/null)
    case $_vorn_scan in
      "conn="*" cmd="[01])
        _vorn_n=${_vorn_scan#conn=}
        _vorn_n=${_vorn_n%% *}
        _vorn_cmd=${_vorn_scan##*=}
        case $_vorn_n in '' | *[!0-9]*) _vorn_n= ;; esac
        [ -n "$_vorn_n" ] && [ "$_vorn_n" -le $# ] || _vorn_n= ;;
    esac
    local -a _vorn_conn=()
    [ -n "$_vorn_n" ] && _vorn_conn=("${@:1:$_vorn_n}")

    local _vorn_cdir= _vorn_meta=
    if [ -n "$_vorn_host" ] && [ -n "$_vorn_n" ]; then
      if [ -z "$_vorn_cpath" ]; then
        if _vorn_cdir=$(command mktemp -d /tmp/vorn-ssh.XXXXXX 2>/dev/null) && [ -n "$_vorn_cdir" ]; then
          _vorn_cpath=$_vorn_cdir/socket
          _vorn_opts+=(-o ControlMaster=auto -o "ControlPath=$_vorn_cpath" -o ControlPersist=60)
        else
          _vorn_cdir=
        fi
      fi

      local _vorn_target="$_vorn_user@$_vorn_host" _vorn_marker= _vorn_entry _vorn_want
      if __vorn_private_dir; then
        case $_vorn_target in */*) ;; *) _vorn_marker=$__vorn_pdir/vorn-terminfo-cache/$_vorn_target ;; esac
      fi
      if [ -n "$_vorn_marker" ] && [ -e "$_vorn_marker" ]; then
        _vorn_term=${TERM:-xterm-256color}
        _vorn_unix=1
      elif [ "$_vorn_cmd" = 0 ] && command -v infocmp >/dev/null 2>&1 &&
           _vorn_entry=$(command infocmp -0 -x 2>/dev/null) && [ -n "$_vorn_entry" ]; then
        _vorn_want=${TERM:-xterm-256color}
        case $_vorn_want in *[!A-Za-z0-9._+-]*) _vorn_want=xterm-256color ;; esac
        local -a _vorn_probe=(-o ControlMaster=no -o ControlPath=none)
        [ -n "$_vorn_rcmd" ] && _vorn_probe+=(-o RemoteCommand=none)
        if builtin printf '%s\n' "$_vorn_entry" |
           command ssh "${_vorn_probe[@]}" "${_vorn_conn[@]}" \
             "/bin/sh -c 'vorn_term=$_vorn_want
$__vorn_ssh_terminfo_script'" >/dev/null 2>&1; then
          _vorn_term=${TERM:-xterm-256color}
          _vorn_unix=1
          if [ -n "$_vorn_marker" ]; then
            (umask 077 && command mkdir -p -- "${_vorn_marker%/*}" && : >>"$_vorn_marker") 2>/dev/null
          fi
        elif [ -n "${VORN_DEBUG_SSH-}" ]; then
          builtin printf 'vorn: terminfo probe failed for %s; TERM stays xterm-256color\n' "$_vorn_target" >&2
        fi
      fi

      if __vorn_private_dir; then
        _vorn_meta=$__vorn_pdir/vorn-ssh-shell-$$.meta
        __vorn_write_private "vorn-ssh-shell-$$.meta" "user=$_vorn_user
hostname=$_vorn_host
socket=$_vorn_cpath
proxied=$_vorn_proxied
" || _vorn_meta=
      fi
    fi

    # The bootstrap, only for an interactive login that nothing forbids.
    local _vorn_boot= _vorn_has_boot= _vorn_case=
    if [ -n "$_vorn_n" ] && [ "$_vorn_cmd" = 0 ] && [ -t 0 ] && [ "$_vorn_batch" != yes ] &&
       [ "$_vorn_rtty" != false ] && [ "$_vorn_stype" != none ] && [ "$_vorn_stype" != subsystem ]; then
      if [ -n "${BASH_VERSION-}" ]; then
        _vorn_case=$(builtin shopt -p nocasematch)
        builtin shopt -u nocasematch
      fi
      if ! __vorn_ssh_blocked "${_vorn_conn[@]}"; then
        local _vorn_persist= _vorn_helpers=${VORN_HELPER_HOSTS-} _vorn_policy=${VORN_REMOTE_HELPER_POLICY-}
        if [ -n "${VORN_PERSIST_DIR-}" ] && [ -n "$_vorn_alias" ]; then
          case $_vorn_alias in
            */* | .*) ;;
            *) _vorn_persist=$VORN_PERSIST_DIR/$_vorn_alias ;;
          esac
        fi
        if [ -n "$_vorn_persist" ] && [ -f "$_vorn_persist" ] && [ -r "$_vorn_persist" ] && [ -s "$_vorn_persist" ]; then
          local _vorn_session
          builtin printf -v _vorn_session 'vorn-%06x' $(((RANDOM << 15 | RANDOM) & 16777215))
          _vorn_boot=$(<"$_vorn_persist")
          _vorn_boot=${_vorn_boot//@VORN_SESSION@/$_vorn_session}
          _vorn_has_boot=1
          _vorn_opts+=(-t)
          [ -n "$_vorn_rcmd" ] && _vorn_opts+=(-o RemoteCommand=none)
        elif [ -n "$_vorn_rcmd" ]; then
          :
        elif [ -n "$_vorn_helpers" ] && __vorn_ssh_has_line "$_vorn_helpers" "$_vorn_alias" "$_vorn_user@$_vorn_host"; then
          _vorn_boot="sh -c '$__vorn_ssh_two_stage'"
          _vorn_has_boot=1
          _vorn_opts+=(-t)
        elif [ "$_vorn_policy" != never ] && [ -n "$_vorn_helpers" ] &&
             __vorn_ssh_remote_bash "$(command dirname -- "$_vorn_helpers")/remote-shells" "$_vorn_alias" "$_vorn_user@$_vorn_host"; then
          _vorn_boot="bash -c '$__vorn_ssh_shim_script'"
          _vorn_has_boot=1
          _vorn_opts+=(-t)
        elif [ -n "$_vorn_unix" ] && [ "$_vorn_policy" != never ]; then
          _vorn_boot="sh -c '$__vorn_ssh_two_stage'"
          _vorn_has_boot=1
          _vorn_opts+=(-t)
        fi
      fi
      [ -z "$_vorn_case" ] || builtin eval "$_vorn_case"
    fi

    __vorn_osc7_ssh "$_vorn_host"
    if [ -n "$_vorn_has_boot" ]; then
      TERM=$_vorn_term command ssh "${_vorn_opts[@]}" "$@" "$_vorn_boot"
    else
      TERM=$_vorn_term command ssh "${_vorn_opts[@]}" "$@"
    fi
    _vorn_status=$?

    [ -n "$_vorn_meta" ] && command rm -f -- "$_vorn_meta"
    if [ -n "$_vorn_cdir" ]; then
      command ssh -o "ControlPath=$_vorn_cdir/socket" -O exit "${_vorn_conn[@]}" >/dev/null 2>&1
      command rm -rf -- "$_vorn_cdir"
    fi
    local _vorn_old
    for _vorn_old in /tmp/vorn-ssh.*; do
      [ -d "$_vorn_old" ] && [ ! -L "$_vorn_old" ] && command rmdir -- "$_vorn_old" 2>/dev/null
    done
    __vorn_osc7 "$PWD" && __vorn_last_cwd=$PWD
    return $_vorn_status
  }
fi
