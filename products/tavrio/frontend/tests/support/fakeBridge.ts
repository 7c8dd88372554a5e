// In-memory stand-in for the bridge module: tests declare what each bound
// method answers, read the calls made, and emit core events.
import type { EventHandler } from '@/bridge/bridge'

export class BridgeError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'BridgeError'
  }
}

type Answer = unknown | ((...args: unknown[]) => unknown)

interface CallRecord {
  method: string
  args: unknown[]
}

const answers = new Map<string, Answer>()
const listeners = new Map<string, EventHandler[]>()

export const fake = {
  calls: [] as CallRecord[],
  windowOps: [] as Array<{ op: string; arg?: string }>,
  /** Sets a method's answer: a value, or a function of the arguments (throw to reject). */
  answer(method: string, value: Answer): void {
    answers.set(method, value)
  },
  /** Makes a method reject with the given error text. */
  fail(method: string, text: string): void {
    answers.set(method, () => {
      throw new BridgeError(text)
    })
  },
  callsOf(method: string): unknown[][] {
    return this.calls.filter((c) => c.method === method).map((c) => c.args)
  },
  logLines(): string[] {
    return this.callsOf('LogUI').map((a) => String(a[0]))
  },
  emit(name: string, ...data: unknown[]): void {
    for (const h of [...(listeners.get(name) ?? [])]) h(...data)
  },
  listenerCount(name: string): number {
    return listeners.get(name)?.length ?? 0
  },
  reset(): void {
    answers.clear()
    listeners.clear()
    this.calls = []
    this.windowOps = []
  },
}

export function isWebAddress(url: string): boolean {
  return /^https?:\/\//.test(url)
}

export async function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  fake.calls.push({ method, args })
  await Promise.resolve()
  const a = answers.get(method)
  if (typeof a === 'function') return (await (a as (...x: unknown[]) => unknown)(...args)) as T
  return (a === undefined ? null : a) as T
}

export function on(event: string, handler: EventHandler): void {
  listeners.set(event, [...(listeners.get(event) ?? []), handler])
}

export function off(event: string): void {
  listeners.delete(event)
}

export function minimise(): void {
  fake.windowOps.push({ op: 'minimise' })
}

export function hide(): void {
  fake.windowOps.push({ op: 'hide' })
}

export function startDrag(): void {
  fake.windowOps.push({ op: 'drag' })
}

export function openURL(url: string): boolean {
  if (!isWebAddress(url)) return false
  fake.windowOps.push({ op: 'openURL', arg: url })
  return true
}
