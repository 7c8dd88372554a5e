import { defineStore } from 'pinia'
import { ref } from 'vue'
import { call } from '@/bridge/bridge'
import type { Connection, DefaultResponse } from '@/bridge/types'
import { connectFailureCause } from '@/lib/connectFailure'
import { errorMessage } from '@/lib/errors'
import { logUI } from '@/lib/log'
import { isExpired } from '@/lib/subscription'
import { stateAfterPoll, type PendingCall } from '@/lib/vpnStatus'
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
 * How long a connect or disconnect pressed on this page keeps the polls from
 * overruling the toggle. The core bounds a connect well below this (backend
 * requests and the prefix list at 30 s each, then the tunnel start); a call
 * still unanswered after it no longer holds the toggle at "connecting".
 */
export const PENDING_HOLD_MS = 120_000

export const CONNECT_FAILED = 'Не удалось подключиться. Проверьте интернет-соединение.'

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
  let pending: PendingCall = null
  let pendingSince = 0
  // The connect-failure notice stays until dismissed, so a newer attempt
  // replaces it rather than stacking another.
  let failureNotice: string | undefined

  const users = useUserStore()
  const notifications = useNotificationsStore()

  function warn(message: string): void {
    notifications.add({ message, variant: 'warning' })
  }

  function clearFailureNotice(): void {
    if (failureNotice !== undefined) notifications.remove(failureNotice)
    failureNotice = undefined
  }

  /** Runs one of the page's own tunnel calls, marked as pending while it runs. */
  async function whilePending<T>(kind: Exclude<PendingCall, null>, run: () => Promise<T>): Promise<T> {
    pending = kind
    pendingSince = Date.now()
    try {
      return await run()
    } finally {
      pending = null
    }
  }

  function pendingNow(): PendingCall {
    return pending && Date.now() - pendingSince < PENDING_HOLD_MS ? pending : null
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
      vpnState.value = stateAfterPoll(vpnState.value, status, pendingNow())
      if (vpnState.value === 'connected') clearFailureNotice()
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
    clearFailureNotice()
    await whilePending('connect', connectSteps)
  }

  async function connectSteps(): Promise<void> {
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
      const text = errorMessage(err)
      logUI('connect error ' + text)
      vpnState.value = 'error'
      failureNotice = notifications.add({
        message: CONNECT_FAILED,
        detail: connectFailureCause(text),
        variant: 'warning',
        duration: 0,
      })
    }
  }

  async function disconnect(): Promise<void> {
    vpnState.value = 'disconnecting'
    try {
      await whilePending('disconnect', () => call('DisconnectAWG'))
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
      await whilePending('disconnect', () => call('DisconnectAWG'))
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
        await whilePending('disconnect', () => call('DisconnectAWG'))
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
