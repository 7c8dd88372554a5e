import type { VPNState } from '@/stores/dashboard'

/** Which of the page's own tunnel calls is running, if any. */
export type PendingCall = 'connect' | 'disconnect' | null

/**
 * The toggle state after a status poll: the toggle shows what the core
 * reports, except while a connect or disconnect pressed on this page is
 * still running — then that call's outcome decides.
 *
 * "connected" always wins (the tunnel is up); "disconnected" ends everything
 * but a running connect (the core reports "disconnected" until the manager
 * starts); "connecting" is shown as the core reports it; "error" replaces a
 * "connected", "connecting" or stale "blocked" the core no longer backs (a
 * plain "disconnected" toggle already offers the same press). Unknown
 * answers change nothing.
 */
export function stateAfterPoll(current: VPNState, status: unknown, pending: PendingCall): VPNState {
  switch (status) {
    case 'connected':
      return pending === 'disconnect' ? current : 'connected'
    case 'disconnected':
      return pending === 'connect' && current === 'connecting' ? current : 'disconnected'
    case 'connecting':
      return pending ? current : 'connecting'
    case 'error':
      if (pending) return current
      return current === 'connected' || current === 'connecting' || current === 'blocked' ? 'error' : current
    default:
      return current
  }
}
