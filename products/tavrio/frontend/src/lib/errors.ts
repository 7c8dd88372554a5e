/** Text of any thrown value, for the console and log lines. */
export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message
  if (typeof err === 'string') return err
  try {
    return JSON.stringify(err)
  } catch {
    return String(err)
  }
}

// "API Error [code]: message", the message optional.
const apiErrorPattern = /API Error \[([^\]]*)\](?::([^]*))?/

/**
 * The backend's machine-readable code of a failed call: the core's error text
 * reads "API Error [code]: message" when the backend answered with an error
 * object. Empty when the failure carries no code.
 */
export function apiErrorCode(err: unknown): string {
  if (err && typeof err === 'object' && 'code' in err && typeof err.code === 'string') return err.code
  return apiErrorPattern.exec(errorMessage(err))?.[1] ?? ''
}

/**
 * The backend's own message in an error text that reads "API Error [code]:
 * message" (the message the backend localised for the user), trimmed; empty
 * when there is none.
 */
export function apiErrorMessage(text: string): string {
  return apiErrorPattern.exec(text)?.[2]?.trim() ?? ''
}
