import type { SystemInfo } from '@/bridge/types'

/** Support chat address with the user's e-mail and the device and address facts, form-encoded. */
export function supportChatAddress(base: string, email: string, info: SystemInfo): string {
  const query = new URLSearchParams([
    ['email', email],
    ['deviceId', info.device_id ?? ''],
    ['clientIp', info.client_ip ?? ''],
    ['serverIp', info.server_ip ?? ''],
  ])
  return base + '?' + query.toString()
}
