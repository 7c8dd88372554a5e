import { defineStore } from 'pinia'
import { ref } from 'vue'
import { call } from '@/bridge/bridge'
import type { Connection, DefaultResponse } from '@/bridge/types'
import { errorMessage } from '@/lib/errors'
import { logUI } from '@/lib/log'
import { isExpired } from '@/lib/subscription'
import { useNotificationsStore } from './notifications'
import { useUserStore } from './user'

export type VPNState = 'disconnected' | 'connecting' | 'disconnecting' | 'connected' | 'error' | 'blocked'

export interface ConnectionChoice {
  number: number
  label: string
  keyType: string
}

export const QUIET_PERIOD_MS = 5000

/**
 * Dashboard state that outlives the screen: the toggle state ("tavrio:vpnState"),
 * the chosen connection type ("tavrio:selectedKeyType") and the flags the core's
 * watcher events set.
 */
export const useDashboardStore = defineStore('tavrio:dashboard', () => {
  const vpnState = ref<VPNState>('disconnected')
  const selectedKeyType = ref('')
  const choices = ref<ConnectionChoice[]>([])
  const quiet = ref(false)
  const blockedByServer = ref(false)
  let quietTimer: ReturnType<typeof setTimeout> | undefined

  const users = useUserStore()
  const notifications = useNotificationsStore()

  function warn(message: string): void {
    notifications.add({ message, variant: 'warning' })
  }

  function userInactive(): boolean {
    const u = users.user
    return isExpired(u) || u?.simplified_status === 'blocked'
  }

  async function pollStatus(): Promise<void> {
    // Until the user record has been read there is nothing to judge it by.
    if (users.user === undefined) return
    if (userInactive()) {
      vpnState.value = 'blocked'
      return
    }
    if (quiet.value) return
    try {
      const status = await call<string>('GetAWGStatus')
      // The core's reconnect may have started a quiet period while we waited.
      if (quiet.value) return
      if (status === 'connected') vpnState.value = 'connected'
      else if (status === 'disconnected' && vpnState.value !== 'connecting') vpnState.value = 'disconnected'
    } catch (err) {
      console.error('GetAWGStatus failed', err)
    }
  }

  async function loadChoices(): Promise<void> {
    try {
      const answer = await call<Connection[] | null>('GetConnections')
      const list = Array.isArray(answer) ? answer : []
      choices.value = list.map((c, i) => ({ number: i + 1, label: c.title || c.key_type, keyType: c.key_type }))
      const first = choices.value[0]
      if (first && !choices.value.some((c) => c.keyType === selectedKeyType.value)) {
        selectedKeyType.value = first.keyType
      }
    } catch (err) {
      console.error('GetConnections failed', err)
    }
  }

  async function connect(): Promise<void> {
    vpnState.value = 'connecting'
    try {
      const id = users.user?.public_request_id
      if (!id) throw new Error('no public_request_id')
      const res = await call<DefaultResponse | null>('GetRequest', id)
      const req = res?.data?.request
      if (req) {
        await users.save(req)
        const paidUntil = req.paid_until ?? ''
        if (isExpired({ paid_until: paidUntil, simplified_status: '' }) || req.simplified_status === 'blocked') {
          vpnState.value = 'disconnected'
          logUI('connect blocked status=' + (req.simplified_status ?? '') + ' paidUntil=' + paidUntil)
          warn('Подписка неактивна')
          return
        }
      }
      await call('ConnectAWG', id, selectedKeyType.value, '')
      logUI('connect success public_request_id=' + id)
      vpnState.value = 'connected'
    } catch (err) {
      logUI('connect error ' + errorMessage(err))
      vpnState.value = 'error'
      warn('Не удалось подключиться. Проверьте интернет-соединение.')
    }
  }

  async function disconnect(): Promise<void> {
    vpnState.value = 'disconnecting'
    try {
      await call('DisconnectAWG')
      logUI('disconnect success')
      vpnState.value = 'disconnected'
    } catch (err) {
      logUI('disconnect error ' + errorMessage(err))
      vpnState.value = 'error'
      warn('Не удалось отключиться от сервера.')
    }
  }

  async function disconnectFromError(): Promise<void> {
    try {
      await call('DisconnectAWG')
      logUI('disconnect from error state success')
      vpnState.value = 'disconnected'
    } catch (err) {
      logUI('disconnect from error state error ' + errorMessage(err))
    }
  }

  /** The toggle was pressed. */
  async function toggle(): Promise<void> {
    const state = vpnState.value
    logUI('click connect state=' + state)
    switch (state) {
      case 'disconnected':
        return connect()
      case 'connected':
      case 'connecting':
        return disconnect()
      case 'error':
        return disconnectFromError()
      default:
        // "disconnecting" and "blocked": the toggle is disabled.
        return
    }
  }

  async function choose(keyType: string): Promise<void> {
    if (keyType === selectedKeyType.value) return
    const state = vpnState.value
    if (state === 'disconnecting' || state === 'blocked') return
    if (state === 'connected' || state === 'connecting') {
      vpnState.value = 'disconnecting'
      try {
        await call('DisconnectAWG')
        logUI('disconnect on tab switch')
        vpnState.value = 'disconnected'
      } catch (err) {
        logUI('disconnect on tab switch error ' + errorMessage(err))
        vpnState.value = 'error'
        return
      }
    }
    selectedKeyType.value = keyType
  }

  /** "awg_config_refreshed": the core reconnected on its own; hold the polls for a while. */
  function configRefreshed(): void {
    quiet.value = true
    if (quietTimer !== undefined) clearTimeout(quietTimer)
    quietTimer = setTimeout(() => {
      quiet.value = false
      quietTimer = undefined
    }, QUIET_PERIOD_MS)
  }

  /** "awg_blocked": the backend blocked the subscription. */
  async function serverBlocked(): Promise<void> {
    blockedByServer.value = true
    vpnState.value = 'blocked'
    await users.load()
    vpnState.value = 'blocked'
  }

  return {
    vpnState,
    selectedKeyType,
    choices,
    quiet,
    blockedByServer,
    pollStatus,
    loadChoices,
    toggle,
    choose,
    configRefreshed,
    serverBlocked,
  }
})
