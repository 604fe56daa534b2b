// Types of omrel-client.js, the extension side of omrel-bridge. The messages
// themselves are defined by the JSON Schema in docs/schema/ of the project.

/** The name the host is registered under. */
export declare const defaultHostName: "com.omrel.bridge";

/** One "deliver" message: a session bundle, as the daemon sent it. */
export interface Bundle {
  type: "deliver";
  handover_id: string;
  [key: string]: unknown;
}

/** The three texts of the "hello", passed on to the daemon. */
export interface Hello {
  browser?: string;
  extension_version?: string;
  user_agent?: string;
}

/** A native-messaging port, as runtime.connectNative returns it. */
export interface NativePort {
  postMessage(message: object): void;
  disconnect(): void;
  onMessage: { addListener(fn: (message: any) => void): void };
  onDisconnect: { addListener(fn: (port: NativePort) => void): void };
  error?: { message: string } | null;
}

/** The part of the extension runtime the client uses. */
export interface Runtime {
  connectNative(hostName: string): NativePort;
  lastError?: { message?: string } | null;
  getManifest?(): { version?: string };
  getBrowserInfo?(): Promise<{ name: string }>;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
}

export interface BridgeClientOptions {
  /**
   * Applies one bundle and resolves to the number of items applied (a
   * non-negative safe integer). What it throws is reported as applied 0 with
   * the error's message. Called once per handover_id.
   */
  onBundle(bundle: Bundle): Promise<number> | number;
  /** Default "com.omrel.bridge". */
  hostName?: string;
  /** The hello's texts; by default the browser family, the manifest's version and navigator.userAgent. */
  hello?: Hello | (() => Hello | Promise<Hello>);
  /** Called like console.log with every step; default: silent. */
  log?: (...args: unknown[]) => void;
  /** First reconnection delay, doubled after each failure; default 1000. */
  retryFirstMs?: number;
  /** Ceiling of the reconnection delay; default 20000. */
  retryMaxMs?: number;
  /** How many handover ids are remembered for de-duplication; default 1024. */
  rememberHandovers?: number;
  /** close(): pause between the last report posted and letting go of the port; default 500. */
  closeGraceMs?: number;
  /** close(): longest wait for handlers still running; default 5000. */
  closeHandlerWaitMs?: number;
  /** The extension runtime; default browser.runtime, else chrome.runtime. */
  runtime?: Runtime;
  /** Timer functions, for tests. */
  timers?: Timers;
}

export interface StatusEvent {
  connected: boolean;
  /** Why the daemon is not connected; empty when connected. */
  reason: string;
}

export interface DisconnectEvent {
  reason: string;
  /** When the next port opens; null after close(). */
  retryMs: number | null;
}

export interface ReportEvent {
  handover_id: string;
  applied: number;
  /** Empty when the handler succeeded. */
  error: string;
  /** True when the bundle was handed over again and reported from memory. */
  repeated: boolean;
}

export interface BridgeState {
  /** A port is open. */
  running: boolean;
  /** The bridge last said the daemon is connected. */
  connected: boolean;
  reason: string;
}

export declare class BridgeClient {
  constructor(options: BridgeClientOptions);
  readonly state: BridgeState;
  on(event: "status", fn: (e: StatusEvent) => void): () => void;
  on(event: "disconnect", fn: (e: DisconnectEvent) => void): () => void;
  on(event: "report", fn: (e: ReportEvent) => void): () => void;
  /** Opens the port (unless one is open) and sends the hello. */
  start(): void;
  /**
   * Stops for good: takes no new bundle, lets running handlers finish (up to
   * closeHandlerWaitMs), and lets go of the port closeGraceMs after the last
   * report was posted, so that the reports reach the host.
   */
  close(): Promise<void>;
}

/** The browser family a hello names: "firefox", "edge", "brave", "opera", "chromium" or "chrome". */
export declare function browserFamily(runtime?: Runtime): Promise<string>;
