// The setup wizard's records and routes as the server gives them.
import { call } from "../api";
import type { BackupDestination } from "../ops/api";
import type { Candidate, Volume, VolumeInput } from "../storage-admin";

export interface SetupStatus {
  owner_exists: boolean;
  completed: boolean;
  completed_at?: string;
  next_step: number; // 0 without setup access, 16 when every step is done
  done: number[];
  storage_configured: boolean;
  backup_target?: string;
  mail_configured: boolean;
  mfa_enrolled: boolean;
  recovery_kit_issued: boolean;
  code_required: boolean;
  data: Record<string, Record<string, unknown>>;
  step_names: string[];
}

export interface Check {
  id: string;
  name: string;
  status: "ok" | "warn" | "fail" | "skip" | string;
  detail: string;
  hint?: string;
}

export interface HealthReport {
  status: string;
  checked_at: string;
  system: { os: string; arch: string; model?: string; hostname: string; cpus: number; memory_total_bytes: number };
  checks: Check[];
}

export interface StorageView {
  candidates: Candidate[];
  volumes: Volume[];
  data_dir: string;
}

export interface NetworkView {
  hostname: string;
  listen: string;
  port: string;
  loopback_only: boolean;
  addresses: string[] | null;
  urls: string[];
  mdns_name: string;
  public_url?: string;
}

export interface Kit {
  kit_id: string;
  recovery_key: string;
  issued_at: string;
}

export interface Risk {
  severity: "high" | "medium";
  title: string;
  detail: string;
  action: string;
}

export interface FinalReport {
  health: HealthReport;
  risks: Risk[];
  completed: boolean;
}

export interface MailSettings {
  host: string;
  port: number;
  username: string;
  from: string;
  password?: string;
  has_password?: boolean;
  allow_insecure?: boolean;
}

export type BackupView = BackupDestination;

const setup = (path: string) => `/api/v1/setup/${path}`;

export const setupApi = {
  status: () => call<{ status: SetupStatus; product_name: string }>("GET", setup("status")),
  redeem: (code: string) => call("POST", setup("code"), { code }),
  hardware: () => call<HealthReport>("GET", setup("hardware")),
  storage: () => call<StorageView>("GET", setup("storage")),
  addStorage: (input: VolumeInput) => call<Volume>("POST", setup("storage"), input),
  keepStorage: () => call("POST", setup("storage/keep")),
  createOwner: (input: { username: string; email: string; display_name: string; password: string }) =>
    call<Kit & { kit_issued: boolean }>("POST", setup("owner"), input),
  newKit: () => call<Kit>("POST", setup("recovery-kit")),
  network: () => call<NetworkView>("GET", setup("network")),
  saveStep: (n: number, answer: unknown) => call("POST", setup(`steps/${n}`), answer),
  mail: () => call<{ mail: MailSettings; configured: boolean }>("GET", setup("mail")),
  saveMail: (settings: MailSettings) => call<{ mail: MailSettings; configured: boolean }>("PUT", setup("mail"), settings),
  testMail: (to: string) => call("POST", setup("mail/test"), { to }),
  backup: () => call<BackupView>("GET", setup("backup")),
  saveBackup: (path: string) => call<{ target: string; warning: string }>("PUT", setup("backup"), { path }),
  runBackup: () => call<{ status: string; summary?: string }>("POST", setup("backup/run")),
  report: () => call<FinalReport>("GET", setup("report")),
  complete: () => call("POST", setup("complete")),
};
