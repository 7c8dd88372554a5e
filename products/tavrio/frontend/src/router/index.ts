import { createRouter, createWebHashHistory, type Router } from 'vue-router'
import { watch } from 'vue'
import { useUserStore } from '@/stores/user'
import { guardRedirect } from './guards'
import OnboardingPage from '@/pages/OnboardingPage.vue'
import LoginPage from '@/pages/LoginPage.vue'
import DashboardPage from '@/pages/DashboardPage.vue'
import ProfilePage from '@/pages/ProfilePage.vue'
import SettingsPage from '@/pages/SettingsPage.vue'
import HelpPage from '@/pages/HelpPage.vue'
import SupportPage from '@/pages/SupportPage.vue'

export const routes = [
  { path: '/', name: 'onboarding', component: OnboardingPage },
  { path: '/login', name: 'login', component: LoginPage },
  { path: '/dashboard', name: 'dashboard', component: DashboardPage },
  { path: '/profile', name: 'profile', component: ProfilePage },
  { path: '/settings', name: 'settings', component: SettingsPage },
  { path: '/help', name: 'help', component: HelpPage },
  { path: '/support', name: 'support', component: SupportPage },
  { path: '/:pathMatch(.*)*', redirect: '/' },
]

/**
 * The page's router. The hash form keeps every screen on the one embedded
 * document, whatever scheme serves it. Guards run on entering a screen and
 * again whenever the user record changes.
 */
export function createAppRouter(): Router {
  const router = createRouter({ history: createWebHashHistory(), routes })
  router.beforeEach((to) => guardRedirect(to.path, useUserStore().user) ?? true)
  const users = useUserStore()
  watch(
    () => users.user,
    (user) => {
      const target = guardRedirect(router.currentRoute.value.path, user)
      if (target) void router.replace(target)
    },
  )
  return router
}
