export const FOCUS_REFRESH_AFTER_MS = 10_000

/**
 * Calls refresh when the window regains focus after having been unfocused for
 * at least 10 s. Returns a function that removes the listeners.
 */
export function installFocusRefresh(refresh: () => void, target: Window = window): () => void {
  let blurredAt: number | undefined
  const onBlur = () => {
    blurredAt = Date.now()
  }
  const onFocus = () => {
    if (blurredAt === undefined) return
    const away = Date.now() - blurredAt
    blurredAt = undefined
    if (away >= FOCUS_REFRESH_AFTER_MS) refresh()
  }
  target.addEventListener('blur', onBlur)
  target.addEventListener('focus', onFocus)
  return () => {
    target.removeEventListener('blur', onBlur)
    target.removeEventListener('focus', onFocus)
  }
}
