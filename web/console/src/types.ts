// The JSON the agent's management API answers, as far as the console reads it.

export type PublicState = 'running' | 'connecting' | 'registered' | 'failed' | 'stopping' | 'stopped';

// Durations are integer nanoseconds, times RFC 3339 text.
export interface TunnelStats {
  start_time?: string;
  update_time?: string;
  duration?: number;
  bytes_read?: number;
  bytes_written?: number;
  ping?: number;
  last_ping_time?: string;
  established?: boolean;
}

export interface TunnelMetadata {
  id?: string;
  origin_addr?: string;
  connection_id?: string;
  principal?: string;
  principal_email?: string;
  service_type?: string;
  direction_type?: string;
  visibility_type?: string;
  forward_target_internet_addr?: string;
  base_domain?: string;
  traffic_port?: number;
  endpoint_domains?: string[];
  granted_custom_domains?: string[];
  traffic_protocol?: string;
  aliases?: string[];
  external_urls?: string[];
  extra?: Record<string, string>;
  [key: string]: unknown;
}

export interface TunnelConfigView {
  name?: string;
  type?: string;
  endpoint?: string;
  tags?: string[] | null;
  config?: Record<string, unknown>;
  hostname?: string;
  subdomain?: string;
  listen_address?: string;
  [key: string]: unknown;
}

export interface SearchResponse {
  tunnel_config: TunnelConfigView | null;
  metadata: TunnelMetadata;
  stats: TunnelStats;
  has_extension: boolean;
  state: string;
  reason?: string;
}

export interface TunnelStateResult {
  state: string;
  metadata?: TunnelMetadata;
  reason?: string;
  next_retry_at?: string;
}

export interface StateEvent {
  tunnel_id: string;
  state: string;
  reason?: string;
  next_retry_at?: string;
}

export interface StatsEvent {
  tunnel_id: string;
  bytes_read: number;
  bytes_written: number;
  ping: number;
  duration: number;
  established: boolean;
  update_time?: string;
}

export interface PingEvent {
  interval_ms: number;
}

export interface IdentityInfo {
  subject: string;
  email?: string;
  name?: string;
  preferred_username?: string;
  issuer?: string;
  token_expiry?: string;
  has_refresh_token: boolean;
}

export interface WizardStep {
  id: string;
  title: string;
  description?: string;
  kind: string;
  optional: boolean;
  status: string;
}

export interface DeviceFlowStatus {
  phase: string;
  verification_uri?: string;
  verification_uri_complete?: string;
  user_code?: string;
  expiry?: string;
  error?: string;
}
