// JSON forms of the application object's records as the page receives them.

export interface UserData {
  email: string
  public_request_id: string
  simplified_status: string
  paid_until: string
  payment_link: string
  alias?: string | null
  is_brand_new: boolean
  auto_renewal?: boolean | null
}

export interface APIErrorRecord {
  code?: string
  localized_message?: string
}

export interface BackendRequest {
  public_request_id?: string
  simplified_status?: string
  paid_until?: string
  payment_link?: string
  alias?: string | null
  is_brand_new?: boolean
  auto_renewal?: boolean | null
  user?: { email?: string } | null
  [key: string]: unknown
}

export interface DefaultResponse {
  data?: { request?: BackendRequest | null } | null
  error?: APIErrorRecord | null
}

export interface Connection {
  title?: string
  key_type: string
  vpn_type?: string
  [key: string]: unknown
}

export interface SelectOption {
  label: string
  value: string
}

export interface Setting {
  key: string
  type: string
  title: string
  description?: string
  default_value: string
  select_options?: SelectOption[] | null
}

export interface FAQQuestion {
  id: string
  title: string
  type?: string
  text: string
  link?: string | null
}

export interface FAQTopic {
  id: string
  title: string
  questions: FAQQuestion[] | null
}

export interface FAQConfig {
  main_description: string
  topics: FAQTopic[] | null
}

export interface Preferences {
  selected_key_type?: string
  selected_iso_country_code?: string
  setting_values?: Record<string, string> | null
}

export interface CheckChangeServerResponse {
  data?: { is_change_server_available?: boolean } | null
  error?: APIErrorRecord | null
}

export interface ChangeServerResponse {
  data?: { success?: boolean } | null
  error?: APIErrorRecord | null
}

export type SystemInfo = Record<string, string | undefined>
