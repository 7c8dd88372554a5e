import { call } from '@/bridge/bridge'

/**
 * Puts text on the clipboard. The core's clipboard (the desktop window's)
 * comes first; where the core has none (the page served to a browser), the
 * browser's own clipboard is used, which works while the user's click that
 * started the copy is recent. False when neither took the text; the caller
 * then shows it for copying by hand.
 */
export async function copyText(text: string): Promise<boolean> {
  try {
    await call('SetClipboardText', text)
    return true
  } catch (err) {
    console.error('SetClipboardText failed', err)
  }
  try {
    if (typeof navigator !== 'undefined' && navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text)
      return true
    }
  } catch (err) {
    console.error('browser clipboard failed', err)
  }
  return false
}
