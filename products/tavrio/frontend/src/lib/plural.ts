const russian = new Intl.PluralRules('ru')

/** The three Russian forms of a counted noun: 1 секунду, 2 секунды, 5 секунд. */
export interface RussianForms {
  one: string
  few: string
  many: string
}

/** The form of the noun that goes with the whole number n. */
export function pluralRu(n: number, forms: RussianForms): string {
  const category = russian.select(n)
  if (category === 'one') return forms.one
  if (category === 'few') return forms.few
  return forms.many
}

/** "секунду", "секунды" or "секунд" (accusative, as after "через"). */
export function secondsAfterThrough(n: number): string {
  return pluralRu(n, { one: 'секунду', few: 'секунды', many: 'секунд' })
}
