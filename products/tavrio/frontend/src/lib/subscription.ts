import type { UserData } from '@/bridge/types'

type Subscription = Pick<UserData, 'simplified_status' | 'paid_until'> | null | undefined

/** Milliseconds since the epoch of a date-time text, or NaN when it is not one. */
export function parseDateTime(text: string | undefined | null): number {
  if (!text) return NaN
  return Date.parse(text)
}

export function isTrial(user: Subscription): boolean {
  const s = user?.simplified_status
  return s === 'trial' || s === 'trial_expired'
}

/** Expired: no paid-until date, one that does not parse, or one not later than now. */
export function isExpired(user: Subscription, now = Date.now()): boolean {
  const until = parseDateTime(user?.paid_until)
  return Number.isNaN(until) || until <= now
}

export function isPremiumActive(user: Subscription, now = Date.now()): boolean {
  return !isTrial(user) && !isExpired(user, now) && user?.simplified_status !== 'blocked'
}
