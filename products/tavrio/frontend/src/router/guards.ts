import type { UserRecord } from '@/stores/user'

/**
 * Where a route's guard sends the user, or undefined to stay. Nothing is
 * decided while the user record is still unset.
 */
export function guardRedirect(path: string, user: UserRecord): string | undefined {
  if (user === undefined) return undefined
  const signedIn = !!user
  if ((path === '/' || path === '/login') && signedIn) return '/dashboard'
  if ((path === '/dashboard' || path === '/profile') && !signedIn) return '/login'
  return undefined
}
