# vornd: zsh shell integration.
#
# Loaded by zsh/.zshenv at the first prompt, after the user's .zshrc. Reports
# to the terminal where prompts start and end (OSC 133 A/B), when a command
# starts and how it ended (OSC 133 C/D), the working directory (OSC 7) and
# progress of long commands (OSC 9;4); puts the vorn shim on PATH, defines
# the vorn wrappers, and wraps ssh. Globals are __vorn_*, locals _vorn_*;
# settings come from VORN_* variables. Reports are written only to a terminal.

[[ -n ${ZSH_VERSION-} ]] || return 0
[[ -z ${__vorn_loaded-} ]] || return 0
typeset -g __vorn_loaded=1

typeset -g __vorn_executed= __vorn_progress=

# ---- files ------------------------------------------------------------------

# The private per-user directory for the files the desktop terminal reads:
# XDG_RUNTIME_DIR when set, else TMP/vorn-UID made with mode 700. Either must
# be a real directory owned by us with mode 700; sets __vorn_pdir.
__vorn_private_dir() {
  local _vorn_d
  if [[ -n ${XDG_RUNTIME_DIR-} ]]; then
    _vorn_d=$XDG_RUNTIME_DIR
  else
    _vorn_d=${TMPDIR:-/tmp}
    _vorn_d=${_vorn_d%/}/vorn-$UID
    [[ -e $_vorn_d ]] || (umask 077 && command mkdir -m 700 -- "$_vorn_d") 2>/dev/null
  fi
  [[ -d $_vorn_d && ! -L $_vorn_d && -O $_vorn_d ]] || return 1
  case $(command ls -ld -- "$_vorn_d" 2>/dev/null) in
    drwx------*) ;;
    *) return 1 ;;
  esac
  typeset -g __vorn_pdir=$_vorn_d
}

# Writes $2 to the private file $1: a new file first, then renamed over the
# old one, so a reader never sees half of it.
__vorn_write_private() {
  __vorn_private_dir || return 1
  # Never through a link, nor over another user's file.
  [[ -L $__vorn_pdir/$1 ]] && return 1
  [[ -e $__vorn_pdir/$1 && ! -O $__vorn_pdir/$1 ]] && return 1
  local _vorn_tmp="$__vorn_pdir/.$1.$$"
  if builtin print -rn -- "$2" 2>/dev/null >|"$_vorn_tmp" &&
     command mv -f -- "$_vorn_tmp" "$__vorn_pdir/$1" 2>/dev/null; then
    return 0
  fi
  command rm -f -- "$_vorn_tmp" 2>/dev/null
  return 1
}

__vorn_dump_aliases() {
  precmd_functions=(${precmd_functions:#__vorn_dump_aliases})
  __vorn_write_private "vorn-aliases-$UID" "$(builtin alias)"
  __vorn_write_private "vorn-path-$UID" "$PATH"
  return 0
}

# ---- PATH and completions ---------------------------------------------------

if [[ -n ${VORN_BIN_DIR-} && -d $VORN_BIN_DIR ]]; then
  case ":$PATH:" in
    *":$VORN_BIN_DIR:"*) ;;
    *) export PATH="$VORN_BIN_DIR${PATH:+:$PATH}" ;;
  esac
fi

if [[ -r $HOME/.local/share/zsh/site-functions/_vorn ]]; then
  (( ${fpath[(Ie)$HOME/.local/share/zsh/site-functions]} )) ||
    fpath=("$HOME/.local/share/zsh/site-functions" $fpath)
  if (( ${+functions[compdef]} )) && [[ -z ${_comps[vorn]-} ]]; then
    autoload -Uz _vorn 2>/dev/null && compdef _vorn vorn 2>/dev/null
  fi
fi

if [[ -n ${TMUX-}${STY-}${ZELLIJ-} ]]; then
  builtin unset CLAUDE_CODE_FORCE_TERMINAL_IMAGES
fi

# ---- marks ------------------------------------------------------------------

# A command line matches when, without its leading NAME=value words, it is one
# of the '|'-separated entries of VORN_PROGRESS_COMMANDS or starts with one
# followed by a space.
__vorn_progress_match() {
  [[ -n ${VORN_PROGRESS_COMMANDS-} ]] || return 1
  local _vorn_line=$1 _vorn_entry
  while [[ $_vorn_line =~ '^[A-Za-z_][A-Za-z0-9_]*=' && $_vorn_line == *" "* ]]; do
    _vorn_line=${_vorn_line#* }
  done
  for _vorn_entry in "${(@s:|:)VORN_PROGRESS_COMMANDS}"; do
    [[ -n $_vorn_entry ]] || continue
    if [[ $_vorn_line == "$_vorn_entry" || $_vorn_line == "$_vorn_entry "* ]]; then
      return 0
    fi
  done
  return 1
}

__vorn_precmd() {
  local _vorn_status=$?
  if [[ ! -t 1 ]]; then
    __vorn_executed= __vorn_progress=
    return 0
  fi
  if [[ -n $__vorn_executed ]]; then
    builtin printf '\033]133;D;%s;aid=%s\007' "$_vorn_status" "$$"
  fi
  if [[ -n $__vorn_progress ]]; then
    if (( _vorn_status == 0 )); then builtin printf '\033]9;4;5;0\007'; else builtin printf '\033]9;4;2\007'; fi
    __vorn_progress=
  fi
  if [[ -n ${VORN_PROMPT_TOKEN-} && -z ${TMUX-}${STY-}${ZELLIJ-} ]]; then
    builtin printf '\033]133;A;vorn=%s;aid=%s\007' "$VORN_PROMPT_TOKEN" "$$"
  else
    builtin printf '\033]133;A;aid=%s\007' "$$"
  fi
  __vorn_executed=
  return 0
}

__vorn_preexec() {
  __vorn_executed=1
  [[ -t 1 ]] || return 0
  builtin printf '\033]133;C\007'
  if __vorn_progress_match "$1"; then
    __vorn_progress=1
    builtin printf '\033]9;4;3\007'
  fi
  return 0
}

# ---- working directory ------------------------------------------------------

# The path with '%' and control characters percent-encoded, so that the
# report stays one sequence and reads back as the same path.
__vorn_url_path() {
  local _vorn_p=$1
  if [[ $_vorn_p != *[%[:cntrl:]]* ]]; then
    typeset -g __vorn_url=$_vorn_p
    return
  fi
  local LC_ALL=C _vorn_i _vorn_c _vorn_out=
  for (( _vorn_i = 1; _vorn_i <= ${#_vorn_p}; _vorn_i++ )); do
    _vorn_c=${_vorn_p[_vorn_i]}
    [[ $_vorn_c == [%[:cntrl:]] ]] && _vorn_c=$(builtin printf '%%%02X' "'$_vorn_c")
    _vorn_out+=$_vorn_c
  done
  typeset -g __vorn_url=$_vorn_out
}

# Writes the file:// report for $1; fails when it may not write.
__vorn_osc7() {
  [[ ${ZSH_SUBSHELL:-0} == 0 && -t 1 ]] || return 1
  local _vorn_dir=$1 _vorn_win
  if [[ -n ${VORN_WSL-} ]] && _vorn_win=$(command wslpath -m "$_vorn_dir" 2>/dev/null) && [[ -n $_vorn_win ]]; then
    __vorn_url_path "${_vorn_win#/}"
    builtin printf '\033]7;file://%s/%s\007' "${HOST-}" "$__vorn_url"
  else
    __vorn_url_path "$_vorn_dir"
    builtin printf '\033]7;file://%s%s\007' "${HOST-}" "$__vorn_url"
  fi
}

__vorn_chpwd() {
  __vorn_osc7 "$PWD"
  return 0
}

# ---- history and keys -------------------------------------------------------

case ${VORN_HISTORY_SCOPE-} in
  shared) setopt share_history ;;
  per-pane) unsetopt share_history; setopt inc_append_history ;;
esac

case ${VORN_HISTORY_UP_ARROW-} in
  prefix-search)
    autoload -Uz up-line-or-beginning-search down-line-or-beginning-search 2>/dev/null
    zle -N up-line-or-beginning-search 2>/dev/null
    zle -N down-line-or-beginning-search 2>/dev/null
    bindkey '^[[A' up-line-or-beginning-search 2>/dev/null
    bindkey '^[OA' up-line-or-beginning-search 2>/dev/null
    bindkey '^[[B' down-line-or-beginning-search 2>/dev/null
    bindkey '^[OB' down-line-or-beginning-search 2>/dev/null ;;
  sequential)
    bindkey '^[[A' up-line-or-history 2>/dev/null
    bindkey '^[OA' up-line-or-history 2>/dev/null
    bindkey '^[[B' down-line-or-history 2>/dev/null
    bindkey '^[OB' down-line-or-history 2>/dev/null ;;
esac

# Shift+Enter as the desktop terminal sends it: a line feed in the line.
__vorn_insert_newline() { LBUFFER+=$'\n'; }
if [[ -o interactive ]]; then
  zle -N __vorn_insert_newline 2>/dev/null
  bindkey '^[[13;2u' __vorn_insert_newline 2>/dev/null

  # B mark once the prompt is drawn, then whatever zle-line-init was before.
  if [[ ${widgets[zle-line-init]-} == user:* && ${widgets[zle-line-init]} != user:__vorn_zle_line_init ]]; then
    typeset -g __vorn_prev_line_init=${widgets[zle-line-init]#user:}
  fi
  __vorn_zle_line_init() {
    [[ -t 1 ]] && builtin printf '\033]133;B\007'
    if [[ -n ${__vorn_prev_line_init-} ]] && (( ${+functions[$__vorn_prev_line_init]} )); then
      "$__vorn_prev_line_init" "$@"
    fi
  }
  zle -N zle-line-init __vorn_zle_line_init
fi

# A pane restored with its own history: read after the history file, never
# written back, and only once (child shells too).
if [[ -o interactive && -n ${VORN_PANE_HISTORY-} && -r ${VORN_PANE_HISTORY} ]]; then
  __vorn_load_pane_history() {
    if [[ -n ${VORN_PANE_HISTORY-} && -r $VORN_PANE_HISTORY ]]; then
      builtin fc -R "$VORN_PANE_HISTORY" 2>/dev/null
    fi
    builtin unset VORN_PANE_HISTORY
    precmd_functions=(${precmd_functions:#__vorn_load_pane_history})
    builtin unfunction __vorn_load_pane_history
  }
  if [[ -n ${__vorn_precmd_load-} ]]; then
    __vorn_load_pane_history
  else
    precmd_functions+=(__vorn_load_pane_history)
  fi
fi

# ---- wrappers and custom aliases --------------------------------------------

__vorn_flag() { [[ -n ${VORN_FLAGS_DIR-} && -e $VORN_FLAGS_DIR/$1 ]]; }

# A name is free when no function or alias has it; with allow_overwrite every
# name is, and an alias in the way goes.
__vorn_should_wrap() {
  if __vorn_flag allow_overwrite; then
    builtin unalias -- "$1" 2>/dev/null
    return 0
  fi
  (( ${+functions[$1]} || ${+aliases[$1]} )) && return 1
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
  if (( $# == 0 )); then
    if [[ $PWD == "$HOME" && -n ${VORN_JUMP_PREV-} ]]; then
      _vorn_to=$VORN_JUMP_PREV
    else
      _vorn_to=$HOME
    fi
    typeset -g VORN_JUMP_PREV=$PWD
    builtin cd -- "$_vorn_to"
    return
  fi
  _vorn_to=$(command vorn jump --no-cd "$@") || return
  [[ -n $_vorn_to ]] || return 1
  typeset -g VORN_JUMP_PREV=$PWD
  builtin cd -- "$_vorn_to"
}

# `function NAME` is not alias-expanded, so a user alias cannot break this.
() {
  local _vorn_name _vorn_piece _vorn_cmd
  for _vorn_name in edit view watch learn connect watch:claude watch:codex watch:opencode; do
    __vorn_should_wrap "$_vorn_name" &&
      builtin eval "function $_vorn_name { __vorn_wrap $_vorn_name \"\$@\"; }"
  done
  if __vorn_should_wrap jump; then
    function jump { if __vorn_flag omit_prefix; then __vorn_jump "$@"; else command jump "$@"; fi; }
  fi
  if __vorn_should_wrap vorn; then
    function vorn { if [[ ${1-} == jump ]]; then shift; __vorn_jump "$@"; else command vorn "$@"; fi; }
  fi
  [[ -n ${VORN_CLI_ALIASES-} ]] || return 0
  for _vorn_piece in "${(@s:|:)VORN_CLI_ALIASES}"; do
    [[ $_vorn_piece == *=* ]] || continue
    _vorn_name=${_vorn_piece%%=*}
    _vorn_cmd=${_vorn_piece#*=}
    [[ $_vorn_name =~ '^[A-Za-z_][A-Za-z0-9_]*$' && $_vorn_cmd =~ '^[A-Za-z_][A-Za-z0-9_]*$' ]] || continue
    __vorn_should_wrap "$_vorn_name" || continue
    if [[ $_vorn_cmd == jump ]]; then
      builtin eval "function $_vorn_name { __vorn_jump \"\$@\"; }"
    else
      builtin eval "function $_vorn_name { command vorn $_vorn_cmd \"\$@\"; }"
    fi
  done
}
builtin unfunction __vorn_should_wrap

# ---- ssh --------------------------------------------------------------------

# vorn-splice: ssh.sh

# ---- hooks ------------------------------------------------------------------

typeset -ga precmd_functions preexec_functions chpwd_functions
precmd_functions+=(__vorn_precmd __vorn_dump_aliases)
preexec_functions+=(__vorn_preexec)
chpwd_functions+=(__vorn_chpwd)
__vorn_chpwd
