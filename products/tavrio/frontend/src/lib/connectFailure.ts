// The cause shown under the connect-failure notification, in plain Russian,
// read from the error text the core answered ConnectAWG (or GetRequest) with.
// The core's texts are English and fixed; only the causes a user can act on
// get their own line; a backend's answer that none of them names is quoted
// from its own message (the backend localises it for the user); everything
// else points at the log line that holds the whole text.
import { apiErrorMessage } from './errors'

export const CAUSE_DEVICE_LIMIT = 'Причина: на подписке достигнут лимит устройств.'
export const CAUSE_DELETED = 'Причина: подписка удалена.'
export const CAUSE_INACTIVE = 'Причина: подписка неактивна или заблокирована.'
export const CAUSE_RIGHTS = 'Причина: приложению нужны права администратора (право настраивать сеть, CAP_NET_ADMIN).'
export const CAUSE_UNREACHABLE = 'Причина: сервер недоступен.'
export const CAUSE_SEE_LOG = 'Подробности — в журнале приложения, строка «connect error».'

const rules: Array<[RegExp, string]> = [
  [/key_limit_exceeded/, CAUSE_DEVICE_LIMIT],
  [/request_deleted/, CAUSE_DELETED],
  [/API Error \[blocked\]|request is not a trial or paid/, CAUSE_INACTIVE],
  [
    /administrator|CAP_NET_ADMIN|operation not permitted|permission denied|\bEPERM\b|\bEACCES\b|needs? (root|rights|privileges)/i,
    CAUSE_RIGHTS,
  ],
]

const unreachable =
  /failed to execute request|failed to read response body|API error \(status 5\d\d\)|could ?n[o']t (connect|resolve)|connection refused|network is unreachable|no route to host|timed out|timeout|deadline exceeded|download/i

/** The line quoting the backend's own message. */
export function causeFromBackend(message: string): string {
  return `Ответ сервера: ${message}${/[.!?…]$/.test(message) ? '' : '.'}`
}

/** The plain-Russian cause for a connect failure's error text. */
export function connectFailureCause(errorText: string): string {
  for (const [pattern, cause] of rules) {
    if (pattern.test(errorText)) return cause
  }
  // A backend that answered was reachable, whatever the words around its answer.
  const answer = apiErrorMessage(errorText)
  if (answer) return causeFromBackend(answer)
  return unreachable.test(errorText) ? CAUSE_UNREACHABLE : CAUSE_SEE_LOG
}
