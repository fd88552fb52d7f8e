// Generated from the native command table by the build (target commands_ts): do not edit.
// Rebuild with `cmake --build build --target update_commands_ts` after changing a command.
/* eslint-disable */

/** The argument object of each command (record arguments are checked natively). */
export interface CommandArgs {
  get_version: Record<string, never>;
  get_traffic_stats: Record<string, never>;
  get_connection_status: Record<string, never>;
  start_core: Record<string, never>;
  stop_core: Record<string, never>;
  get_config_content: Record<string, never>;
  get_fastest_node: Record<string, never>;
  force_reload_config: Record<string, never>;
  reload_config: Record<string, never>;
  get_core_version: Record<string, never>;
  check_core_alive: Record<string, never>;
  get_core_status: Record<string, never>;
  restart_core: Record<string, never>;
  get_event_names: Record<string, never>;
  emit_log: { level: string; message: string };
  stop_all_events: Record<string, never>;
  start_all_events: Record<string, never>;
  stop_notification_events: Record<string, never>;
  start_notification_events: Record<string, never>;
  configure_status_events: { intervalMs?: number | null; apiBaseUrl?: string | null; apiSecret?: string | null };
  get_status_events_status: Record<string, never>;
  stop_status_events: Record<string, never>;
  start_status_events: Record<string, never>;
  emit_traffic_once: Record<string, never>;
  configure_traffic_events: { intervalMs?: number | null; apiBaseUrl?: string | null; apiSecret?: string | null };
  get_traffic_events_status: Record<string, never>;
  stop_traffic_events: Record<string, never>;
  start_traffic_events: Record<string, never>;
  close_connections_by_host: { host: string };
  get_connections_by_proxy: { proxy: string };
  get_connections_by_host: { host: string };
  get_connections_by_rule: { rule: string };
  close_all_connections: Record<string, never>;
  close_connection: { id: string };
  get_connection_stats: Record<string, never>;
  get_connections: Record<string, never>;
  get_group_proxies: { group: string };
  get_proxy_groups: Record<string, never>;
  test_all_delay: { group?: string | null; url?: string | null; timeout?: number | null };
  test_delay: { name: string; url?: string | null; timeout?: number | null };
  select_proxy: { group: string; proxy: string };
  get_proxy: { name: string };
  get_proxies: Record<string, never>;
  get_nodes_grouped_by_country: Record<string, never>;
  open_cache_dir: Record<string, never>;
  open_log_dir: Record<string, never>;
  open_config_dir: Record<string, never>;
  get_app_paths: Record<string, never>;
  get_current_config_info: Record<string, never>;
  reset_custom_rules: Record<string, never>;
  save_custom_rules: { rules: CustomRules };
  get_custom_rules: Record<string, never>;
  get_rule_stats: Record<string, never>;
  get_rules: Record<string, never>;
  clear_oss_cache: Record<string, never>;
  get_oss_config: Record<string, never>;
  init_oss_config: Record<string, never>;
  open_devtools: Record<string, never>;
  test_proxy_delay: { url?: string | null };
  get_proxy_ip: Record<string, never>;
  get_real_ip: Record<string, never>;
  copy_recent_logs: { maxLines?: number | null };
  decrypt_diagnostic_file: { filePath: string; password: string; outputPath?: string | null };
  export_diagnostic_archive: { options: { includeLogs?: boolean | null; includeConfig?: boolean | null; includeSystemInfo?: boolean | null; logDays?: number | null; password?: string | null } };
  export_diagnostic_logs: Record<string, never>;
  get_diagnostic_info: Record<string, never>;
  get_auto_launch: Record<string, never>;
  set_auto_launch: { enabled: boolean };
  set_proxy_mode: { mode: string };
  get_proxy_mode: Record<string, never>;
  toggle_tun_mode: { enable: boolean };
  get_tun_status: Record<string, never>;
  disable_tun_mode: Record<string, never>;
  enable_tun_mode: Record<string, never>;
  get_proxy_status: Record<string, never>;
  disable_system_proxy: Record<string, never>;
  enable_system_proxy: Record<string, never>;
  get_platform_info: Record<string, never>;
  get_system_info: Record<string, never>;
  open_external_url: { url: string };
  check_browser_ready: Record<string, never>;
  get_browser_not_open_error: Record<string, never>;
  get_proxy_unavailable_error: { details?: string | null };
  browser_execute_script: { script: string };
  check_proxy: { host: string; port: number };
  check_browser_proxy: Record<string, never>;
  clear_browser_session_history: Record<string, never>;
  get_browser_session_history: Record<string, never>;
  clear_browser_session: { dataTypes?: string[] | null };
  get_browser_session: Record<string, never>;
  update_browser_proxy_port: { port: number };
  update_browser_config: { config: unknown };
  get_browser_config: Record<string, never>;
  browser_go_forward: Record<string, never>;
  browser_go_back: Record<string, never>;
  browser_refresh: Record<string, never>;
  browser_get_url: Record<string, never>;
  browser_navigate: { url: string };
  is_browser_open: Record<string, never>;
  get_browser_status: Record<string, never>;
  close_browser: { clearSession?: boolean | null };
  open_browser: { url?: string | null };
  request_battery_optimization_exemption: Record<string, never>;
  get_battery_status: Record<string, never>;
  get_mobile_platform_info: Record<string, never>;
  set_on_demand_enabled: { enabled: boolean };
  set_on_demand_rules: { config: OnDemandConfig };
  get_on_demand_rules: Record<string, never>;
  set_per_app_proxy_config: { config: PerAppProxyConfig };
  get_per_app_proxy_config: Record<string, never>;
  set_disallowed_apps: { apps: string[] };
  set_allowed_apps: { apps: string[] };
  get_installed_apps: { includeSystem?: boolean | null };
  get_vpn_status: Record<string, never>;
  stop_vpn_service: Record<string, never>;
  start_vpn_service: Record<string, never>;
  save_window_state: { state: WindowState };
  get_window_state: Record<string, never>;
  import_settings: { json: string };
  export_settings: Record<string, never>;
  reset_settings: Record<string, never>;
  patch_settings: { patch: SettingsPatch };
  save_settings: { settings: UserSettings };
  get_settings: Record<string, never>;
  take_settings_notice: Record<string, never>;
  invalidate_cache: { key: string };
  get_notices: Record<string, never>;
  generate_invite_code: Record<string, never>;
  get_invite_info: Record<string, never>;
  get_traffic_log: Record<string, never>;
  get_payment_methods: Record<string, never>;
  fetch_orders: Record<string, never>;
  fetch_plans: Record<string, never>;
  redeem_gift_card: { code: string };
  check_coupon: { planId: number; code: string };
  cancel_order: { tradeNo: string };
  checkout_order: { tradeNo: string; method: number };
  get_order_detail: { tradeNo: string };
  save_order: { planId: number; period: string; couponCode?: string | null };
  get_subscription_path: Record<string, never>;
  delete_subscription_file: Record<string, never>;
  check_subscription_exists: Record<string, never>;
  load_subscription: Record<string, never>;
  fetch_and_save_subscription: Record<string, never>;
  preload_user_data: Record<string, never>;
  get_user_refresh_status: Record<string, never>;
  start_user_refresh: Record<string, never>;
  refresh_user_info: Record<string, never>;
  get_current_api_url: Record<string, never>;
  check_session: Record<string, never>;
  logout: Record<string, never>;
  get_user_info: Record<string, never>;
  reset_password: { email: string; password: string; emailCode: string };
  send_email_verify: { email: string };
  register: { email: string; password: string; emailCode: string; inviteCode?: string | null };
  login: { email: string; password: string };
}

/** Commands whose failures reject with the CommandError JSON text rather than a display text. */
export const STRUCTURED_ERROR_COMMANDS: readonly CommandName[] = ['get_notices', 'get_traffic_log', 'get_payment_methods', 'fetch_orders', 'fetch_plans', 'fetch_and_save_subscription', 'refresh_user_info', 'get_user_info', 'send_email_verify'];

export type CommandName = keyof CommandArgs;

/** The events the native half emits. */
export const EVENT_NAMES = [
  'traffic-update',
  'core-status-change',
  'connection-change',
  'log-message',
  'error-occurred',
  'window-visibility',
  'session_expired',
] as const;

export type EventName = (typeof EVENT_NAMES)[number];

/** What each command answers, where its declaration names it; the others answer `unknown`. */
export interface CommandResults {
  save_window_state: null;
  get_window_state: WindowState;
  import_settings: UserSettings;
  export_settings: string;
  reset_settings: UserSettings;
  patch_settings: UserSettings;
  save_settings: null;
  get_settings: UserSettings;
  take_settings_notice: SettingsNotice | null;
  invalidate_cache: null;
  get_notices: Notice[];
  generate_invite_code: null;
  get_invite_info: InviteData;
  get_traffic_log: TrafficLog[];
  get_payment_methods: PaymentMethod[];
  fetch_orders: OrderDetail[];
  fetch_plans: Plan[];
  redeem_gift_card: GiftCardResult;
  check_coupon: CouponCheckResult;
  cancel_order: null;
  get_order_detail: OrderDetail;
  save_order: string;
  get_subscription_path: string;
  delete_subscription_file: null;
  check_subscription_exists: boolean;
  load_subscription: string | null;
  fetch_and_save_subscription: User;
  preload_user_data: null;
  get_user_refresh_status: boolean;
  start_user_refresh: null;
  refresh_user_info: User;
  get_current_api_url: string | null;
  check_session: boolean;
  logout: null;
  get_user_info: User;
  reset_password: null;
  send_email_verify: null;
  register: User;
  login: User;
}

// The records commands take and answer, as the native half writes them.

export interface CouponCheckResult {
  valid: boolean;
  name: string | null;
  type: number | null;
  value: number | null;
  error: string | null;
}

export interface CustomRules {
  prepend: string[];
  append: string[];
  delete: string[];
}

export interface GeneralSettings {
  language: string;
  theme_mode: string;
  auto_launch: boolean;
  silent_start: boolean;
  auto_connect: boolean;
  log_level: string;
  log_retention_days: number;
}

export interface GeneralSettingsPatch {
  language?: string | null;
  theme_mode?: string | null;
  auto_launch?: boolean | null;
  silent_start?: boolean | null;
  auto_connect?: boolean | null;
  log_level?: string | null;
  log_retention_days?: number | null;
}

export interface GiftCardResult {
  success: boolean;
  type: number | null;
  value: number | null;
  error: string | null;
}

export interface InviteCode {
  id: number | null;
  user_id: number;
  code: string;
  status: number;
  pv: number | null;
  created_at: number;
  updated_at: number;
}

export interface InviteData {
  codes: InviteCode[];
  stat: InviteStat;
}

export interface InviteStat {
  registered_users: number;
  valid_commission: number;
  pending_commission: number;
  commission_rate: number;
  available_commission: number;
}

export interface Notice {
  id: number;
  title: string;
  content: string;
  tags: string[] | null;
  img_url: string | null;
  show: boolean;
  created_at: number;
  updated_at: number;
}

export interface OnDemandConfig {
  enabled: boolean;
  rules: OnDemandRule[];
}

export interface OnDemandRule {
  action: unknown;
  interfaceType: string | null;
  ssidMatch: string[];
  dnsSearchDomainMatch: string[];
  dnsServerAddressMatch: string[];
  description: string | null;
}

export interface OrderDetail {
  id: number | null;
  invite_user_id: number | null;
  user_id: number | null;
  plan_id: number;
  coupon_id: number | null;
  payment_id: number | null;
  type: number;
  period: string;
  trade_no: string;
  callback_no: string | null;
  total_amount: number;
  handling_amount: number | null;
  discount_amount: number | null;
  surplus_amount: number | null;
  refund_amount: number | null;
  balance_amount: number | null;
  surplus_order_ids: number[] | null;
  status: number;
  commission_status: number;
  commission_balance: number;
  actual_commission_balance: number | null;
  paid_at: number | null;
  created_at: number;
  updated_at: number;
  plan: Plan | null;
  try_out_plan_id: number | null;
}

export interface PaymentMethod {
  id: number;
  name: string;
  payment: string;
  icon: string | null;
  handling_fee_percent: number | null;
  handling_fee_fixed: number | null;
  sort: number | null;
  enable: boolean;
}

export interface PerAppProxyConfig {
  enabled: boolean;
  bypassMode: boolean;
  apps: string[];
}

export interface Plan {
  id: number;
  group_id: number;
  transfer_enable: number;
  name: string;
  show: boolean;
  sort: number | null;
  renew: boolean;
  content: string | null;
  month_price: number | null;
  quarter_price: number | null;
  half_year_price: number | null;
  year_price: number | null;
  two_year_price: number | null;
  three_year_price: number | null;
  onetime_price: number | null;
  reset_price: number | null;
  reset_traffic_method: number | null;
  device_limit: number | null;
  speed_limit: number | null;
  capacity_limit: number | null;
  created_at: number;
  updated_at: number;
}

export interface ProxySettings {
  mixed_port: number;
  controller_port: number;
  allow_lan: boolean;
  ipv6: boolean;
  mode: string;
  system_proxy: boolean;
  bypass_list: string[];
  enable_dns_override: boolean;
}

export interface ProxySettingsPatch {
  mixed_port?: number | null;
  controller_port?: number | null;
  allow_lan?: boolean | null;
  ipv6?: boolean | null;
  mode?: string | null;
  system_proxy?: boolean | null;
  bypass_list?: string[] | null;
  enable_dns_override?: boolean | null;
}

export interface SettingsNotice {
  problem: string;
  source: string;
  file: string;
  kept_as: string | null;
  reason: string;
}

export interface SettingsPatch {
  general?: GeneralSettingsPatch | null;
  proxy?: ProxySettingsPatch | null;
  tun?: TunSettingsPatch | null;
  ui?: UiSettingsPatch | null;
}

export interface TrafficLog {
  id: number | null;
  user_id: number;
  u: number;
  d: number;
  node_id: number | null;
  rate: number | null;
  server_rate: number | null;
  record_at: number;
  created_at: number;
  updated_at: number;
}

export interface TunSettings {
  enable: boolean;
  stack: string;
  auto_route: boolean;
  strict_route: boolean;
  auto_detect_interface: boolean;
  dns_hijack: string[];
  interface_name: string;
  mtu: number;
}

export interface TunSettingsPatch {
  enable?: boolean | null;
  stack?: string | null;
  auto_route?: boolean | null;
  strict_route?: boolean | null;
  auto_detect_interface?: boolean | null;
  dns_hijack?: string[] | null;
  interface_name?: string | null;
  mtu?: number | null;
}

export interface UiSettings {
  mode: string;
  show_traffic_graph: boolean;
  show_memory_usage: boolean;
  show_group_icon: boolean;
  sidebar_collapsed: boolean;
  proxy_layout_column: number;
  notice_position: string;
  window_state: WindowState;
}

export interface UiSettingsPatch {
  mode?: string | null;
  show_traffic_graph?: boolean | null;
  show_memory_usage?: boolean | null;
  show_group_icon?: boolean | null;
  sidebar_collapsed?: boolean | null;
  proxy_layout_column?: number | null;
  notice_position?: string | null;
  window_state?: WindowState | null;
}

export interface User {
  email: string;
  transfer_enable: number;
  upload_traffic: number;
  download_traffic: number;
  expired_at: number | null;
  plan_id: number | null;
  balance: number | null;
  commission_balance: number | null;
  uuid: string;
  banned: boolean;
  subscribe_token: string | null;
  subscribe_url: string | null;
  reset_day: number | null;
  plan_name: string | null;
}

export interface UserSettings {
  general: GeneralSettings;
  proxy: ProxySettings;
  tun: TunSettings;
  ui: UiSettings;
}

export interface WindowState {
  width: number;
  height: number;
  x: number | null;
  y: number | null;
  maximized: boolean;
  fullscreen: boolean;
}
