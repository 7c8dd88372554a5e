import { secondsAfterThrough } from './plural'

const emailPattern = /^[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}$/

export function isValidEmail(email: string): boolean {
  return email !== '' && emailPattern.test(email)
}

/** Keeps only the decimal digits of what was typed. */
export function filterCode(input: string): string {
  return input.replace(/[^0-9]/g, '')
}

export function isValidCode(code: string): boolean {
  return /^[0-9]{4}$/.test(code)
}

/** The warning under the code input, or empty when there is none. */
export function codeWarning(code: string): string {
  if (code.length >= 1 && code.length <= 3) return 'Код слишком короткий. Длина кода минимум 4 символа'
  if (code.length > 4) return 'Код слишком длинный. Длина кода 4 символа'
  return ''
}

export const RESEND_SECONDS = 38

/** The resend button's text; the counted word agrees with the number. */
export function resendText(allowed: boolean, secondsLeft: number): string {
  return allowed ? 'Отправить код повторно' : 'Отправить код повторно через ' + secondsLeft + ' ' + secondsAfterThrough(secondsLeft)
}
