// The operations endpoints' answers, as the server writes them.
import type { Candidate } from "../storage-admin";

export type CheckStatus = "ok" | "skip" | "warn" | "fail";

export interface HealthCheck {
  id: string;
  name: string;
  status: CheckStatus;
  detail: string;
  hint?: string;
}

export interface HealthReport {
  status: CheckStatus;
  checked_at: string;
  version: string;
  system: {
    os: string;
    arch: string;
    model?: string;
    hostname: string;
    cpus: number;
    memory_total_bytes: number;
    memory_available_bytes: number;
    temperature_c?: number;
    uptime?: string;
  };
  checks: HealthCheck[];
}

// A backup as it goes on.
export interface BackupProgress {
  target: string;
  started_at: string;
  phase: "database" | "copying" | "checking" | "finishing";
  blobs_done: number;
  blobs_total: number;
  bytes_done: number;
  bytes_total: number;
}

export interface BackupDestination {
  target: string;
  from_config: boolean;
  interval_hours: number;
  candidates: Candidate[]; // only drives the server would take
  running?: BackupProgress;
  last_run?: { result: string; detail: string; finished_at: string };
}

export interface BackupRun {
  target: string;
  started_at: string;
  finished_at?: string;
  result: string; // empty while the run goes on
  blobs_copied: number;
  bytes_copied: number;
  blobs_total: number;
  detail?: string;
}

export interface MailSettings {
  host: string;
  port: number;
  username: string;
  from: string;
  has_password: boolean;
  allow_insecure?: boolean;
}

export interface JobRun {
  job: string;
  started_at: string;
  finished_at?: string;
  result: string;
  detail?: string;
}

export interface UpdateStatus {
  current: string;
  available?: string;
  newer: boolean;
  eligible: boolean;
  reason?: string;
  notes?: string;
  published?: string;
  checked_at: string;
}

export interface StagedUpdate {
  version: string;
  path: string;
  sha256: string;
  platform: string;
  staged_at: string;
  applied: boolean;
}

export interface UpdatesView {
  enabled: boolean;
  current: string;
  platform: string;
  reason?: string;
  last_check?: UpdateStatus;
  pending?: StagedUpdate;
  rollback_requested?: string;
}

export interface AlertsView {
  recipient: string;
  enabled: boolean;
  mail_configured: boolean;
}
