import { parseDateTime } from './subscription'

/** Milliseconds left until paidUntil; 0 or less (or NaN) when nothing is left. */
export function remainingMs(paidUntil: string | undefined | null, now: number): number {
  return parseDateTime(paidUntil) - now
}

/** The subscription widget's line for the time left (whole minutes, days of 24 hours). */
export function remainingText(paidUntil: string | undefined | null, now: number): string {
  const ms = remainingMs(paidUntil, now)
  if (Number.isNaN(ms) || ms <= 0) return 'Подписка кончилась'
  const totalMinutes = Math.floor(ms / 60000)
  const days = Math.floor(totalMinutes / 1440)
  const hours = Math.floor((totalMinutes % 1440) / 60)
  const minutes = totalMinutes % 60
  if (days >= 1) return 'Осталось ' + days + ' дн ' + hours + ' ч'
  if (hours >= 1) return 'Осталось ' + hours + ' ч ' + minutes + ' мин'
  return 'Осталось ' + minutes + ' мин'
}

export function paymentButtonText(paidUntil: string | undefined | null, now: number): string {
  const ms = remainingMs(paidUntil, now)
  return Number.isNaN(ms) || ms <= 0 ? 'Посмотреть тарифы' : 'Продлить Premium'
}
