export const OFFER_PREFIX = 'available_update_shown:'
export const OFFER_QUIET_MS = 24 * 60 * 60 * 1000

function storage(): Storage | undefined {
  try {
    return window.localStorage
  } catch {
    return undefined
  }
}

/** True when the offer for this version was shown less than 24 hours ago. */
export function offeredRecently(version: string, now = Date.now()): boolean {
  const raw = storage()?.getItem(OFFER_PREFIX + version)
  if (raw === null || raw === undefined) return false
  const shownAt = Number(raw)
  if (!Number.isFinite(shownAt)) return false
  return now - shownAt < OFFER_QUIET_MS
}

export function markOffered(version: string, now = Date.now()): void {
  try {
    storage()?.setItem(OFFER_PREFIX + version, String(now))
  } catch (err) {
    console.error('update offer: cannot store the time', err)
  }
}
