import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

export type NotificationVariant = 'warning' | 'confirmation' | 'neutral'
export type NotificationMode = 'inline' | 'blocking'

export interface AppNotification {
  id: string
  message: string
  /** A second, smaller line under the message (the cause of a failure). */
  detail?: string
  variant: NotificationVariant
  mode: NotificationMode
  /** Milliseconds on screen; 0 keeps it until it is dismissed. */
  duration: number
  action?: () => void | Promise<void>
  image?: string
  primaryLabel?: string
  secondaryLabel?: string
  createdAt: number
}

export type NotificationInput = Partial<Omit<AppNotification, 'id' | 'createdAt'>> & { message: string }

function newID(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') {
    try {
      return crypto.randomUUID()
    } catch {
      // Not a secure context: fall through.
    }
  }
  return `${Date.now()}-${Math.floor(Math.random() * 0xffffffff).toString(16)}`
}

export const useNotificationsStore = defineStore('notifications', () => {
  const items = ref<AppNotification[]>([])
  const timers = new Map<string, ReturnType<typeof setTimeout>>()

  const inline = computed(() => items.value.filter((n) => n.mode === 'inline'))
  const blocking = computed(() => items.value.filter((n) => n.mode === 'blocking'))
  const hasBlocking = computed(() => blocking.value.length > 0)

  function remove(id: string): void {
    const timer = timers.get(id)
    if (timer !== undefined) clearTimeout(timer)
    timers.delete(id)
    items.value = items.value.filter((n) => n.id !== id)
  }

  function add(input: NotificationInput): string {
    const mode = input.mode ?? 'inline'
    const n: AppNotification = {
      ...input,
      id: newID(),
      variant: input.variant ?? 'neutral',
      mode,
      duration: input.duration ?? (mode === 'inline' ? 4500 : 0),
      createdAt: Date.now(),
    }
    items.value = [...items.value, n]
    if (n.duration > 0) timers.set(n.id, setTimeout(() => remove(n.id), n.duration))
    return n.id
  }

  function clear(): void {
    for (const timer of timers.values()) clearTimeout(timer)
    timers.clear()
    items.value = []
  }

  return { items, inline, blocking, hasBlocking, add, remove, clear }
})
