import { computed, ref } from 'vue'

// How many dialogs are open; while any is, the frame below is inert.
const open = ref(0)

export const anyModalOpen = computed(() => open.value > 0)

export function modalOpened(): void {
  open.value += 1
}

export function modalClosed(): void {
  open.value = Math.max(0, open.value - 1)
}
