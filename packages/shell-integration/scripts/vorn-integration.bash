# vornd: bash shell integration.
#
# Loaded by bash/vornd-env.bash after the user's start-up files. Reports to the
# terminal where prompts start and end (OSC 133 A/B), when a command starts
# and how it ended (OSC 133 C/D), the working directory (OSC 7) and progress
# of long commands (OSC 9;4); puts the vorn shim on PATH, defines the vorn
# wrappers, and wraps ssh. Globals are __vorn_*, locals _vorn_*; settings come
# from VORN_* variables. Reports are written only to a terminal.

[ -n "${BASH_VERSION-}" ] || return 0
[ -z "${__vorn_loaded-}" ] || return 0
case $- in *i*) ;; *) return 0 ;; esac
__vorn_loaded=1

__vorn_executed=
__vorn_progress=
__vorn_armed=
__vorn_last_cwd=
__vorn_path_dumped=

# ---- files ------------------------------------------------------------------

# The private per-user directory for the files the desktop terminal reads:
# XDG_RUNTIME_DIR when set, else TMP/vorn-UID made with mode 700. Either must
# be a real directory owned by us with mode 700; sets __vorn_pdir.
__vorn_private_dir() {
  local _vorn_d
  if [ -n "${XDG_RUNTIME_DIR-}" ]; then
    _vorn_d=$XDG_RUNTIME_DIR
  else
    _vorn_d=${TMPDIR:-/tmp}
    _vorn_d=${_vorn_d%/}/vorn-$UID
    [ -e "$_vorn_d" ] || (umask 077 && command mkdir -m 700 -- "$_vorn_d") 2>/dev/null
  fi
  [ -d "$_vorn_d" ] && [ ! -L "$_vorn_d" ] && [ -O "$_vorn_d" ] || return 1
  case $(command ls -ld -- "$_vorn_d" 2>/dev/null) in
    drwx------*) ;;
    *) return 1 ;;
  esac
  __vorn_pdir=$_vorn_d
}

# Writes $2 to the private file $1: a new file first, then renamed over the
# old one, so a reader never sees half of it.
__vorn_write_private() {
  __vorn_private_dir || return 1
  # Never through a link, nor over another user's file.
  [ -L "$__vorn_pdir/$1" ] && return 1
  [ -e "$__vorn_pdir/$1" ] && [ ! -O "$__vorn_pdir/$1" ] && return 1
  local _vorn_tmp="$__vorn_pdir/.$1.$$"
  if builtin printf '%s' "$2" 2>/dev/null >|"$_vorn_tmp" &&
     command mv -f -- "$_vorn_tmp" "$__vorn_pdir/$1" 2>/dev/null; then
    return 0
  fi
  command rm -f -- "$_vorn_tmp" 2>/dev/null
  return 1
}

__vorn_dump_path() {
  [ -n "$__vorn_path_dumped" ] && return 0
  __vorn_path_dumped=1
  __vorn_write_private "vorn-path-$UID" "$PATH"
  return 0
}

# ---- PATH and completions ---------------------------------------------------

if [ -n "${VORN_BIN_DIR-}" ] && [ -d "$VORN_BIN_DIR" ]; then
  case ":$PATH:" in
    *":$VORN_BIN_DIR:"*) ;;
    *) export PATH="$VORN_BIN_DIR${PATH:+:$PATH}" ;;
  esac
fi

if [ -r "$HOME/.local/share/bash-completion/completions/vorn" ]; then
  builtin source "$HOME/.local/share/bash-completion/completions/vorn" 2>/dev/null
fi

if [ -n "${TMUX-}${STY-}${ZELLIJ-}" ]; then
  builtin unset CLAUDE_CODE_FORCE_TERMINAL_IMAGES
fi

# ---- marks ------------------------------------------------------------------

# A command line matches when, without its leading NAME=value words, it is one
# of the '|'-separated entries of VORN_PROGRESS_COMMANDS or starts with one
# followed by a space.
__vorn_progress_match() {
  [ -n "${VORN_PROGRESS_COMMANDS-}" ] || return 1
  local _vorn_line=$1 _vorn_entry _vorn_rest
  while [[ $_vorn_line =~ ^[A-Za-z_][A-Za-z0-9_]*= && $_vorn_line == *" "* ]]; do
    _vorn_line=${_vorn_line#* }
  done
  _vorn_rest=$VORN_PROGRESS_COMMANDS
  while [ -n "$_vorn_rest" ]; do
    _vorn_entry=${_vorn_rest%%|*}
    if [ "$_vorn_entry" = "$_vorn_rest" ]; then _vorn_rest=; else _vorn_rest=${_vorn_rest#*|}; fi
    [ -n "$_vorn_entry" ] || continue
    if [ "$_vorn_line" = "$_vorn_entry" ] || [[ $_vorn_line == "$_vorn_entry "* ]]; then
      return 0
    fi
  done
  return 1
}

__vorn_prompt_command() {
  [ -t 1 ] || { __vorn_executed=; __vorn_progress=; __vorn_history_hook; return 0; }
  if [ -n "$__vorn_executed" ]; then
    builtin printf '\033]133;D;%s;aid=%s\007' "$1" "$$"
  fi
  if [ -n "$__vorn_progress" ]; then
    if [ "$1" = 0 ]; then builtin printf '\033]9;4;5;0\007'; else builtin printf '\033]9;4;2\007'; fi
    __vorn_progress=
  fi
  if [ -n "${VORN_PROMPT_TOKEN-}" ] && [ -z "${TMUX-}${STY-}${ZELLIJ-}" ]; then
    builtin printf '\033]133;A;vorn=%s;aid=%s\007' "$VORN_PROMPT_TOKEN" "$$"
  else
    builtin printf '\033]133;A;aid=%s\007' "$$"
  fi
  __vorn_executed=
  __vorn_history_hook
  return 0
}

__vorn_install_ps1() {
  case $PS1 in
    *'133;B'*) ;;
    *) PS1="$PS1"'\[\033]133;B\007\]' ;;
  esac
}

# The last step of PROMPT_COMMAND: from here on the DEBUG trap sees the
# user's command line.
__vorn_prompt_done() {
  __vorn_armed=1
  return "${1:-0}"
}

__vorn_set_status() { return "${1:-0}"; }

__vorn_debug_trap() {
  [ -n "${COMP_LINE-}" ] && return 0
  [ -n "$__vorn_armed" ] || return 0
  case $BASH_COMMAND in __vorn_*) return 0 ;; esac
  __vorn_armed=
  __vorn_executed=1
  [ -t 1 ] || return 0
  builtin printf '\033]133;C\007'
  if __vorn_progress_match "$BASH_COMMAND"; then
    __vorn_progress=1
    builtin printf '\033]9;4;3\007'
  fi
  return 0
}

# `trap -p DEBUG` prints: trap -- 'command' DEBUG. The command is word three.
__vorn_extract_trap() { __vorn_foreign=${3-}; }

# Top-level text, not a function: inside a function bash neither sees nor
# keeps the DEBUG trap. Another framework's trap runs first, then ours, split
# by a line feed so that a trailing comment in it cannot swallow ours.
__vorn_rearm='__vorn_trap_text=$(builtin trap -p DEBUG)
case $__vorn_trap_text in
  *__vorn_debug_trap*) ;;
  "") builtin trap __vorn_debug_trap DEBUG ;;
  *) __vorn_foreign=
     builtin eval "__vorn_extract_trap $__vorn_trap_text"
     if [ -n "$__vorn_foreign" ]; then
       builtin trap "$__vorn_foreign"$'"'"'\n'"'"'__vorn_debug_trap DEBUG
     else
       builtin trap __vorn_debug_trap DEBUG
     fi ;;
esac
builtin unset __vorn_trap_text __vorn_foreign'

# ---- working directory ------------------------------------------------------

# The path with '%' and control characters percent-encoded, so that the
# report stays one sequence and reads back as the same path.
__vorn_url_path() {
  local _vorn_p=$1
  case $_vorn_p in
    *[%[:cntrl:]]*) ;;
    *) __vorn_url=$_vorn_p; return ;;
  esac
  local LC_ALL=C _vorn_i _vorn_c _vorn_out=
  for ((_vorn_i = 0; _vorn_i < ${#_vorn_p}; _vorn_i++)); do
    _vorn_c=${_vorn_p:_vorn_i:1}
    case $_vorn_c in
      %|[[:cntrl:]]) builtin printf -v _vorn_c '%%%02X' "'$_vorn_c" ;;
    esac
    _vorn_out+=$_vorn_c
  done
  __vorn_url=$_vorn_out
}

# Writes the file:// report for $1; fails when it may not write.
__vorn_osc7() {
  [ "${BASH_SUBSHELL:-0}" = 0 ] && [ -t 1 ] || return 1
  local _vorn_dir=$1 _vorn_win
  if [ -n "${VORN_WSL-}" ] && _vorn_win=$(command wslpath -m "$_vorn_dir" 2>/dev/null) && [ -n "$_vorn_win" ]; then
    __vorn_url_path "${_vorn_win#/}"
    builtin printf '\033]7;file://%s/%s\007' "${HOSTNAME-}" "$__vorn_url"
  else
    __vorn_url_path "$_vorn_dir"
    builtin printf '\033]7;file://%s%s\007' "${HOSTNAME-}" "$__vorn_url"
  fi
}

__vorn_report_cwd() {
  [ "$PWD" = "$__vorn_last_cwd" ] && return 0
  __vorn_osc7 "$PWD" && __vorn_last_cwd=$PWD
  return 0
}

# ---- history and keys -------------------------------------------------------

case ${VORN_HISTORY_SCOPE-} in
  shared | per-pane) builtin shopt -s histappend 2>/dev/null ;;
esac

__vorn_history_hook() {
  case ${VORN_HISTORY_SCOPE-} in
    shared) builtin history -a; builtin history -c; builtin history -r ;;
    per-pane) builtin history -a ;;
  esac 2>/dev/null
  return 0
}

case ${VORN_HISTORY_UP_ARROW-} in
  prefix-search)
    builtin bind '"\e[A": history-search-backward' 2>/dev/null
    builtin bind '"\e[B": history-search-forward' 2>/dev/null
    builtin bind '"\eOA": history-search-backward' 2>/dev/null
    builtin bind '"\eOB": history-search-forward' 2>/dev/null ;;
  sequential)
    builtin bind '"\e[A": previous-history' 2>/dev/null
    builtin bind '"\e[B": next-history' 2>/dev/null
    builtin bind '"\eOA": previous-history' 2>/dev/null
    builtin bind '"\eOB": next-history' 2>/dev/null ;;
esac

# Shift+Enter as the desktop terminal sends it: a literal line feed.
builtin bind '"\e[13;2u": "\C-v\C-j"' 2>/dev/null

# ---- wrappers and custom aliases --------------------------------------------

__vorn_flag() { [ -n "${VORN_FLAGS_DIR-}" ] && [ -e "$VORN_FLAGS_DIR/$1" ]; }

# A name is free when no function or alias has it; with allow_overwrite every
# name is, and an alias in the way goes.
__vorn_should_wrap() {
  if __vorn_flag allow_overwrite; then
    builtin unalias -- "$1" 2>/dev/null
    return 0
  fi
  builtin declare -F -- "$1" >/dev/null 2>&1 && return 1
  builtin alias -- "$1" >/dev/null 2>&1 && return 1
  return 0
}

__vorn_wrap() {
  local _vorn_name=$1
  shift
  if __vorn_flag omit_prefix; then
    command vorn "$_vorn_name" "$@"
  else
    command "$_vorn_name" "$@"
  fi
}

__vorn_jump() {
  case ${1-} in
    add | remove | view | ls | import) command vorn jump "$@"; return ;;
  esac
  local _vorn_arg _vorn_to
  for _vorn_arg in "$@"; do
    case $_vorn_arg in -*) command vorn jump "$@"; return ;; esac
  done
  if [ $# -eq 0 ]; then
    if [ "$PWD" = "$HOME" ] && [ -n "${VORN_JUMP_PREV-}" ]; then
      _vorn_to=$VORN_JUMP_PREV
    else
      _vorn_to=$HOME
    fi
    VORN_JUMP_PREV=$PWD
    builtin cd -- "$_vorn_to"
    return
  fi
  _vorn_to=$(command vorn jump --no-cd "$@") || return
  [ -n "$_vorn_to" ] || return 1
  VORN_JUMP_PREV=$PWD
  builtin cd -- "$_vorn_to"
}

# `function NAME` is not alias-expanded, so a user alias cannot break this.
for __vorn_name in edit view watch learn connect watch:claude watch:codex watch:opencode; do
  __vorn_should_wrap "$__vorn_name" &&
    builtin eval "function $__vorn_name { __vorn_wrap $__vorn_name \"\$@\"; }"
done
if __vorn_should_wrap jump; then
  function jump { if __vorn_flag omit_prefix; then __vorn_jump "$@"; else command jump "$@"; fi; }
fi
if __vorn_should_wrap vorn; then
  function vorn { if [ "${1-}" = jump ]; then shift; __vorn_jump "$@"; else command vorn "$@"; fi; }
fi

if [ -n "${VORN_CLI_ALIASES-}" ]; then
  __vorn_rest=$VORN_CLI_ALIASES
  while [ -n "$__vorn_rest" ]; do
    __vorn_piece=${__vorn_rest%%|*}
    if [ "$__vorn_piece" = "$__vorn_rest" ]; then __vorn_rest=; else __vorn_rest=${__vorn_rest#*|}; fi
    case $__vorn_piece in *=*) ;; *) continue ;; esac
    __vorn_name=${__vorn_piece%%=*}
    __vorn_cmd=${__vorn_piece#*=}
    [[ $__vorn_name =~ ^[A-Za-z_][A-Za-z0-9_]*$ && $__vorn_cmd =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || continue
    __vorn_should_wrap "$__vorn_name" || continue
    if [ "$__vorn_cmd" = jump ]; then
      builtin eval "function $__vorn_name { __vorn_jump \"\$@\"; }"
    else
      builtin eval "function $__vorn_name { command vorn $__vorn_cmd \"\$@\"; }"
    fi
  done
  builtin unset __vorn_rest __vorn_piece __vorn_cmd
fi
builtin unset __vorn_name
builtin unset -f __vorn_should_wrap

# ---- ssh --------------------------------------------------------------------

# vorn-splice: ssh.sh

# ---- hooks ------------------------------------------------------------------

# The first line also disarms: an empty command line runs no user command.
__vorn_prompt_command_text='__vorn_status=$? __vorn_armed=
builtin eval "$__vorn_rearm"
__vorn_prompt_command "$__vorn_status"
__vorn_install_ps1
__vorn_report_cwd
__vorn_dump_path'
# bash 5.1 also runs every element of an array PROMPT_COMMAND: they become
# lines of the one text, so that all of them run before the hook is armed.
__vorn_user_pc=
for __vorn_pc in "${PROMPT_COMMAND[@]}"; do
  [ -n "$__vorn_pc" ] && __vorn_user_pc="$__vorn_user_pc${__vorn_user_pc:+
}$__vorn_pc"
done
builtin unset PROMPT_COMMAND
if [ -n "$__vorn_user_pc" ]; then
  PROMPT_COMMAND="$__vorn_prompt_command_text
__vorn_set_status \"\$__vorn_status\"; $__vorn_user_pc
__vorn_prompt_done"
else
  PROMPT_COMMAND="$__vorn_prompt_command_text
__vorn_prompt_done"
fi
builtin unset __vorn_prompt_command_text __vorn_user_pc __vorn_pc

builtin eval "$__vorn_rearm"
__vorn_report_cwd
