import { call } from '@/bridge/bridge'

/** Sends one line to the program's log; a failure only reaches the console. */
export function logUI(line: string): void {
  call('LogUI', line).catch((err: unknown) => console.error('LogUI failed', err))
}
