// The page's only way to reach the application core.
//
// Two transports carry the same calls and events:
//  - inside the desktop window, WebKit's script-message channel named "tavrio"
//    (page -> host: JSON text posted to the handler; host -> page: calls of
//    window.__tavrioNative.resolve / reject / event);
//  - in a browser (headless mode), HTTP on loopback: POST /api/call with the
//    bridge token in the X-Bridge-Token header, and the server-sent event
//    stream GET /api/events with the token in its query (EventSource cannot
//    set headers). The token arrives in the page address and is moved into
//    sessionStorage at once (see captureToken).
// Every call returns a promise; a failed call rejects with a BridgeError whose
// message is the core's error text.

export type EventHandler = (...data: unknown[]) => void

export class BridgeError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'BridgeError'
  }
}

interface NativeReceiver {
  resolve(id: number, result: unknown): void
  reject(id: number, errorText: unknown): void
  event(name: string, data: unknown): void
}

interface WebKitHandler {
  postMessage(message: string): void
}

declare global {
  interface Window {
    __tavrioNative?: NativeReceiver
    webkit?: { messageHandlers?: Record<string, WebKitHandler | undefined> }
  }
}

interface Transport {
  call(method: string, args: unknown[]): Promise<unknown>
  window(op: 'minimise' | 'hide' | 'drag' | 'openURL', arg?: string): void
  startEvents(): void
}

const TOKEN_KEY = 'tavrio.bridgeToken'
const listeners = new Map<string, EventHandler[]>()

function dispatch(name: string, data: unknown): void {
  const args = Array.isArray(data) ? data : data === undefined || data === null ? [] : [data]
  for (const handler of [...(listeners.get(name) ?? [])]) {
    try {
      handler(...args)
    } catch (err) {
      console.error(`bridge: handler of ${name} failed`, err)
    }
  }
}

function errorText(value: unknown): string {
  if (typeof value === 'string') return value
  if (value instanceof Error) return value.message
  try {
    return JSON.stringify(value)
  } catch {
    return String(value)
  }
}

/** Only absolute web addresses leave the page; anything else is refused. */
export function isWebAddress(url: string): boolean {
  try {
    const parsed = new URL(url)
    return parsed.protocol === 'https:' || parsed.protocol === 'http:'
  } catch {
    return false
  }
}

function webkitTransport(handler: WebKitHandler): Transport {
  let nextID = 1
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>()
  window.__tavrioNative = {
    resolve(id, result) {
      const p = pending.get(id)
      if (!p) return
      pending.delete(id)
      p.resolve(result)
    },
    reject(id, text) {
      const p = pending.get(id)
      if (!p) return
      pending.delete(id)
      p.reject(new BridgeError(errorText(text)))
    },
    event(name, data) {
      dispatch(name, data)
    },
  }
  return {
    call(method, args) {
      const id = nextID++
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject })
        try {
          handler.postMessage(JSON.stringify({ kind: 'call', id, method, args }))
        } catch (err) {
          pending.delete(id)
          reject(new BridgeError(errorText(err)))
        }
      })
    },
    window(op, arg) {
      const msg: Record<string, unknown> = { kind: 'window', op }
      if (arg !== undefined) msg.arg = arg
      handler.postMessage(JSON.stringify(msg))
    },
    startEvents() {
      // Events arrive through window.__tavrioNative.event.
    },
  }
}

// Set only when sessionStorage cannot be used.
let memoryToken: string | undefined

/**
 * Headless mode opens the page as /?token=…: the token moves into
 * sessionStorage (this tab only, kept across reloads) and leaves the address
 * bar, history and anything that might show or send the address.
 */
function captureToken(): void {
  let url: URL
  try {
    url = new URL(window.location.href)
  } catch {
    return
  }
  const fromURL = url.searchParams.get('token')
  if (fromURL === null) return
  try {
    sessionStorage.setItem(TOKEN_KEY, fromURL)
  } catch {
    memoryToken = fromURL
  }
  url.searchParams.delete('token')
  window.history.replaceState(window.history.state, '', url.pathname + url.search + url.hash)
}

function bridgeToken(): string {
  if (memoryToken !== undefined) return memoryToken
  try {
    return sessionStorage.getItem(TOKEN_KEY) ?? ''
  } catch {
    return ''
  }
}

// How long a call waits for the event stream to open before going ahead.
const STREAM_OPEN_WAIT_MS = 3000

function httpTransport(): Transport {
  let source: EventSource | undefined
  // The core hands an event only to the streams open when it is published,
  // so a call made while the stream is still connecting could start work
  // (an installation, say) whose first or only events nobody receives.
  // Calls therefore wait for the stream to open, fail, or take too long.
  let streamReady: Promise<void> = Promise.resolve()
  return {
    async call(method, args) {
      await streamReady
      let response: Response
      try {
        response = await fetch('/api/call', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Bridge-Token': bridgeToken() },
          body: JSON.stringify({ method, args }),
        })
      } catch (err) {
        throw new BridgeError(errorText(err))
      }
      if (response.status !== 200) throw new BridgeError(`HTTP ${response.status}`)
      let body: { result?: unknown; error?: unknown }
      try {
        body = (await response.json()) as { result?: unknown; error?: unknown }
      } catch (err) {
        throw new BridgeError(errorText(err))
      }
      if (body.error !== undefined && body.error !== null) throw new BridgeError(errorText(body.error))
      return body.result ?? null
    },
    window(op, arg) {
      // A browser tab cannot be minimised, hidden or dragged by the page.
      if (op === 'openURL' && arg !== undefined) window.open(arg, '_blank', 'noopener')
    },
    startEvents() {
      if (source || typeof EventSource === 'undefined') return
      const stream = new EventSource(`/api/events?token=${encodeURIComponent(bridgeToken())}`)
      source = stream
      streamReady = new Promise((resolve) => {
        const done = (): void => {
          clearTimeout(timer)
          stream.removeEventListener('open', done)
          stream.removeEventListener('error', done)
          resolve()
        }
        const timer = setTimeout(done, STREAM_OPEN_WAIT_MS)
        stream.addEventListener('open', done)
        stream.addEventListener('error', done)
      })
      stream.onmessage = (msg: MessageEvent<string>) => {
        try {
          const ev = JSON.parse(msg.data) as { name?: unknown; data?: unknown }
          if (typeof ev.name === 'string') dispatch(ev.name, ev.data)
        } catch (err) {
          console.error('bridge: bad event', err)
        }
      }
    },
  }
}

let transport: Transport | undefined

captureToken()

function current(): Transport {
  if (!transport) {
    const handler = window.webkit?.messageHandlers?.tavrio
    transport = handler ? webkitTransport(handler) : httpTransport()
  }
  return transport
}

/** Calls a bound method of the application object with JSON-encodable arguments. */
export function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  try {
    return current().call(method, args) as Promise<T>
  } catch (err) {
    return Promise.reject(new BridgeError(errorText(err)))
  }
}

/** Adds a listener for a named core event. */
export function on(event: string, handler: EventHandler): void {
  const list = listeners.get(event) ?? []
  list.push(handler)
  listeners.set(event, list)
  current().startEvents()
}

/** Removes every listener of a named core event. */
export function off(event: string): void {
  listeners.delete(event)
}

export function minimise(): void {
  current().window('minimise')
}

export function hide(): void {
  current().window('hide')
}

/** Starts moving the window with the pointer (primary button held down). */
export function startDrag(): void {
  current().window('drag')
}

/** Opens a web address in the system browser; returns false when refused. */
export function openURL(url: string): boolean {
  if (!isWebAddress(url)) return false
  current().window('openURL', url)
  return true
}
