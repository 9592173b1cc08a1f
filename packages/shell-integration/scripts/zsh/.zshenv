# vornd: zsh entry point of shell integration.
#
# zsh reads this file first because the daemon pointed ZDOTDIR here. It gives
# zsh back the user's ZDOTDIR (so .zprofile, .zshrc and .zlogin are the user's
# own and a child zsh never comes back here), runs the user's .zshenv, and
# loads the payload at the first prompt, after .zshrc and any plugin manager.
# Builtins are quoted so that no user alias can change them.

if [[ -n ${VORN_ZSH_ZDOTDIR+set} ]]; then
  'builtin' 'export' ZDOTDIR="$VORN_ZSH_ZDOTDIR"
  'builtin' 'unset' VORN_ZSH_ZDOTDIR
else
  'builtin' 'unset' ZDOTDIR
fi

# Two levels above this file, resolved while it is being sourced.
typeset -g __vorn_payload=${${(%):-%x}:A:h:h}/vorn-integration.zsh

{
  if [[ -r ${ZDOTDIR:-$HOME}/.zshenv ]]; then
    'builtin' 'source' "${ZDOTDIR:-$HOME}/.zshenv"
  fi
} always {
  if [[ -o interactive ]]; then
    # The pad zsh writes at a soft wrap before a wide character, not in
    # reverse video; the user's .zshrc can still say otherwise.
    if [[ ${VORN_STRIP_CJK_WRAP_PAD-} == 1 ]] && (( ! ${zle_highlight[(I)special:*]} )); then
      typeset -ga zle_highlight
      zle_highlight+=(special:none)
    fi
    if [[ -r $__vorn_payload ]]; then
      __vorn_deferred_load() {
        typeset -g __vorn_precmd_load=1
        'builtin' 'source' "$__vorn_payload"
        'builtin' 'unset' __vorn_precmd_load
        precmd_functions=(${precmd_functions:#__vorn_deferred_load})
        # Last, so that the D mark sees the final status; and once now, for
        # this first prompt.
        if (( ${+functions[__vorn_precmd]} )); then
          precmd_functions=(${precmd_functions:#__vorn_precmd} __vorn_precmd)
          __vorn_precmd
        fi
        # zsh runs this prompt's hooks from the list as it was, so the
        # payload's own first-prompt step runs now too.
        (( ${+functions[__vorn_dump_aliases]} )) && __vorn_dump_aliases
        'builtin' 'unset' __vorn_payload
        'builtin' 'unfunction' __vorn_deferred_load
      }
      typeset -ga precmd_functions
      precmd_functions+=(__vorn_deferred_load)
    else
      'builtin' 'unset' __vorn_payload
    fi
  else
    'builtin' 'unset' __vorn_payload
  fi
}
