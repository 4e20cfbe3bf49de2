// Types of kestrelvaunty.js, the client side of a kestrelvaunty game server.

/** The WebSocket subprotocol: "kestrelvaunty.v1". */
export const SUBPROTOCOL: string;
/** The most bytes the server takes as one request (2048). */
export const MAX_REQUEST_SIZE: number;
/** The longest response line or notification accepted over TCP. */
export const MAX_MESSAGE_SIZE: number;
/** Milliseconds allowed to a connection and to each request (5000). */
export const DEFAULT_TIMEOUT: number;

export type ErrorKind =
  | 'invalid_argument' // refused before anything was sent: address, name, object, size
  | 'refused' // nothing listens there, or the WebSocket handshake was refused
  | 'unreachable' // unknown host, no route, or another failed connect
  | 'timeout' // no connection, or no response, within the time-out
  | 'closed' // the connection closed (by the server, the client or the network)
  | 'error_reply' // the server answered an object with string members "statut" and "message"
  | 'protocol'; // the server sent what cannot be a message

export class KestrelvauntyError extends Error {
  readonly name: 'KestrelvauntyError';
  readonly kind: ErrorKind;
  /** error_reply: the "statut" member, e.g. "400". */
  readonly status?: string;
  /** error_reply and protocol: the response text as received, without its line end. */
  readonly reply?: string;
  /** error_reply: the parsed object. */
  readonly data?: Record<string, unknown>;
  /** invalid_argument for a string the server's JSON cannot carry: the character ('"', '\\', '\n' or '\r'). */
  readonly character?: string;
  /** closed: the close code (1000 normal, 1006 no close frame, ...) and reason. */
  readonly code?: number | string;
  readonly reason?: string;
}

/** One notification: "<method> <resource>\n<object>\n". */
export class NotificationEvent extends Event {
  readonly type: 'notification';
  readonly method: string;
  readonly resource: string;
  /** The object, or null when its line is not JSON. */
  readonly data: any;
  /** The notification as received. */
  readonly text: string;
}

export class ConnectionCloseEvent extends Event {
  readonly type: 'close';
  readonly code: number;
  readonly reason: string;
}

export interface RequestOptions {
  /** Milliseconds to wait for the response (default: the connection's). */
  timeout?: number;
}

export interface ConnectOptions {
  /** Milliseconds for the connection and for each request (default 5000). */
  timeout?: number;
  /** A WebSocket class, where there is no global one (Node 20: the ws package's WebSocket). */
  WebSocket?: new (url: string, protocols?: string | string[]) => WebSocket;
}

export interface Connection extends EventTarget {
  /** 'websocket' or 'tcp'. */
  readonly transport: 'websocket' | 'tcp';
  readonly closed: boolean;
  /** "GET <name>" and its response object. */
  get(name: string, options?: RequestOptions): Promise<any>;
  /** "POST <name>\n<object as JSON>" and its response object. */
  post(name: string, object?: Record<string, unknown>, options?: RequestOptions): Promise<any>;
  /** Closes the connection; requests still waiting fail with 'closed'. */
  close(): void;

  addEventListener(type: 'notification', listener: (event: NotificationEvent) => void, options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: 'close', listener: (event: ConnectionCloseEvent) => void, options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | AddEventListenerOptions): void;
}

export type Target = string | { host?: string; port: number };

/**
 * Opens a connection to a game server:
 * - 'ws://host:port/' or 'wss://...': WebSocket (a browser, or Node with a WebSocket);
 * - 'tcp://host:port', 'host:port' or { host, port }: TCP to the request port P, then P + 1 (Node);
 * - nothing, in a page: WebSocket to the page's own server.
 */
export function connect(target?: Target, options?: ConnectOptions): Promise<Connection>;
