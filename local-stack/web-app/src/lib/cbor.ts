// The CBOR the live channel speaks: the database's RPC messages, one map per
// websocket message. Only what those messages hold is encoded; decoding
// turns the database's tagged values into plain values a page can show.

export class RecordId {
  constructor(
    readonly table: string,
    readonly id: unknown,
  ) {}
  toString(): string {
    const key = typeof this.id === "string" && /^[A-Za-z0-9_]+$/.test(this.id) ? this.id : JSON.stringify(this.id);
    return `${this.table}:${key}`;
  }
  toJSON(): string {
    return this.toString();
  }
}

const TAG_NONE = 6;
const TAG_RECORD_ID = 8;
const TAG_UUID = 37;
const TAG_DATETIME_TEXT = 0;
const TAG_DATETIME_COMPACT = 12;
const TAG_DECIMAL = 10;
const TAG_DURATION_TEXT = 13;
const TAG_DURATION_COMPACT = 14;

class Writer {
  private bytes = new Uint8Array(256);
  private length = 0;

  private reserve(n: number): void {
    if (this.length + n <= this.bytes.length) return;
    let size = this.bytes.length * 2;
    while (size < this.length + n) size *= 2;
    const grown = new Uint8Array(size);
    grown.set(this.bytes.subarray(0, this.length));
    this.bytes = grown;
  }

  byte(b: number): void {
    this.reserve(1);
    this.bytes[this.length++] = b;
  }

  raw(data: Uint8Array): void {
    this.reserve(data.length);
    this.bytes.set(data, this.length);
    this.length += data.length;
  }

  head(major: number, n: number): void {
    const m = major << 5;
    if (n < 24) this.byte(m | n);
    else if (n < 0x100) {
      this.byte(m | 24);
      this.byte(n);
    } else if (n < 0x10000) {
      this.byte(m | 25);
      this.byte(n >> 8);
      this.byte(n & 0xff);
    } else if (n < 0x100000000) {
      this.byte(m | 26);
      this.raw(new Uint8Array([(n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff]));
    } else {
      this.byte(m | 27);
      const view = new DataView(new ArrayBuffer(8));
      view.setBigUint64(0, BigInt(n));
      this.raw(new Uint8Array(view.buffer));
    }
  }

  result(): Uint8Array {
    return this.bytes.slice(0, this.length);
  }
}

const encoder = new TextEncoder();
const decoder = new TextDecoder("utf-8", { fatal: false });

function write(w: Writer, value: unknown): void {
  if (value === undefined) {
    w.head(6, TAG_NONE);
    w.byte(0xf6);
  } else if (value === null) w.byte(0xf6);
  else if (value === false) w.byte(0xf4);
  else if (value === true) w.byte(0xf5);
  else if (typeof value === "number") {
    if (Number.isSafeInteger(value)) {
      if (value >= 0) w.head(0, value);
      else w.head(1, -1 - value);
    } else {
      w.byte(0xfb);
      const view = new DataView(new ArrayBuffer(8));
      view.setFloat64(0, value);
      w.raw(new Uint8Array(view.buffer));
    }
  } else if (typeof value === "string") {
    const bytes = encoder.encode(value);
    w.head(3, bytes.length);
    w.raw(bytes);
  } else if (value instanceof Uint8Array) {
    w.head(2, value.length);
    w.raw(value);
  } else if (value instanceof RecordId) {
    w.head(6, TAG_RECORD_ID);
    w.head(4, 2);
    write(w, value.table);
    write(w, value.id);
  } else if (value instanceof Date) {
    w.head(6, TAG_DATETIME_TEXT);
    write(w, value.toISOString());
  } else if (Array.isArray(value)) {
    w.head(4, value.length);
    for (const item of value) write(w, item);
  } else if (typeof value === "object") {
    const entries = Object.entries(value as Record<string, unknown>).filter(([, v]) => v !== undefined);
    w.head(5, entries.length);
    for (const [k, v] of entries) {
      write(w, k);
      write(w, v);
    }
  } else {
    throw new Error(`cannot encode a ${typeof value} value`);
  }
}

export function encodeCbor(value: unknown): Uint8Array {
  const w = new Writer();
  write(w, value);
  return w.result();
}

class Reader {
  private at = 0;
  private readonly view: DataView;

  constructor(private readonly bytes: Uint8Array) {
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  }

  private need(n: number): void {
    if (this.at + n > this.bytes.length) throw new Error("CBOR message ends early");
  }

  private argument(info: number): number {
    if (info < 24) return info;
    if (info === 24) {
      this.need(1);
      return this.bytes[this.at++];
    }
    if (info === 25) {
      this.need(2);
      const v = this.view.getUint16(this.at);
      this.at += 2;
      return v;
    }
    if (info === 26) {
      this.need(4);
      const v = this.view.getUint32(this.at);
      this.at += 4;
      return v;
    }
    if (info === 27) {
      this.need(8);
      const v = this.view.getBigUint64(this.at);
      this.at += 8;
      return Number(v);
    }
    throw new Error("CBOR length form not supported");
  }

  private chunked(major: number): Uint8Array {
    const parts: Uint8Array[] = [];
    for (;;) {
      this.need(1);
      if (this.bytes[this.at] === 0xff) {
        this.at++;
        break;
      }
      const head = this.bytes[this.at++];
      if (head >> 5 !== major) throw new Error("CBOR chunk of another kind");
      const n = this.argument(head & 31);
      this.need(n);
      parts.push(this.bytes.subarray(this.at, this.at + n));
      this.at += n;
    }
    const out = new Uint8Array(parts.reduce((s, p) => s + p.length, 0));
    let o = 0;
    for (const p of parts) {
      out.set(p, o);
      o += p.length;
    }
    return out;
  }

  value(): unknown {
    this.need(1);
    const head = this.bytes[this.at++];
    const major = head >> 5;
    const info = head & 31;
    switch (major) {
      case 0:
        return this.argument(info);
      case 1:
        return -1 - this.argument(info);
      case 2:
      case 3: {
        let data: Uint8Array;
        if (info === 31) data = this.chunked(major);
        else {
          const n = this.argument(info);
          this.need(n);
          data = this.bytes.slice(this.at, this.at + n);
          this.at += n;
        }
        return major === 3 ? decoder.decode(data) : data;
      }
      case 4: {
        const items: unknown[] = [];
        if (info === 31) {
          while (this.peekBreak() === false) items.push(this.value());
        } else {
          const n = this.argument(info);
          for (let i = 0; i < n; i++) items.push(this.value());
        }
        return items;
      }
      case 5: {
        const out: Record<string, unknown> = {};
        const entry = () => {
          const key = this.value();
          out[typeof key === "string" ? key : String(key)] = this.value();
        };
        if (info === 31) {
          while (this.peekBreak() === false) entry();
        } else {
          const n = this.argument(info);
          for (let i = 0; i < n; i++) entry();
        }
        return out;
      }
      case 6:
        return this.tagged(this.argument(info));
      default:
        return this.simple(info);
    }
  }

  private peekBreak(): boolean {
    this.need(1);
    if (this.bytes[this.at] === 0xff) {
      this.at++;
      return true;
    }
    return false;
  }

  private simple(info: number): unknown {
    if (info === 20) return false;
    if (info === 21) return true;
    if (info === 22) return null;
    if (info === 23) return undefined;
    if (info === 25) {
      this.need(2);
      const half = this.view.getUint16(this.at);
      this.at += 2;
      return halfToNumber(half);
    }
    if (info === 26) {
      this.need(4);
      const v = this.view.getFloat32(this.at);
      this.at += 4;
      return v;
    }
    if (info === 27) {
      this.need(8);
      const v = this.view.getFloat64(this.at);
      this.at += 8;
      return v;
    }
    throw new Error("CBOR simple value not supported");
  }

  private tagged(tag: number): unknown {
    const inner = this.value();
    switch (tag) {
      case TAG_NONE:
        return undefined;
      case TAG_RECORD_ID:
        if (typeof inner === "string") {
          const colon = inner.indexOf(":");
          return new RecordId(inner.slice(0, colon), inner.slice(colon + 1));
        }
        if (Array.isArray(inner) && inner.length === 2) return new RecordId(String(inner[0]), inner[1]);
        return inner;
      case TAG_UUID:
        return inner instanceof Uint8Array ? uuidText(inner) : inner;
      case TAG_DATETIME_TEXT:
        return String(inner);
      case TAG_DATETIME_COMPACT: {
        if (!Array.isArray(inner)) return inner;
        const secs = Number(inner[0] ?? 0);
        const nanos = Number(inner[1] ?? 0);
        return new Date(secs * 1000 + Math.floor(nanos / 1e6)).toISOString();
      }
      case TAG_DECIMAL:
        return Number(inner);
      case TAG_DURATION_TEXT:
        return String(inner);
      case TAG_DURATION_COMPACT: {
        if (!Array.isArray(inner)) return inner;
        const secs = Number(inner[0] ?? 0);
        const nanos = Number(inner[1] ?? 0);
        return nanos ? `${secs}s${nanos}ns` : `${secs}s`;
      }
      default:
        return inner;
    }
  }

  atEnd(): boolean {
    return this.at === this.bytes.length;
  }
}

function halfToNumber(half: number): number {
  const exp = (half >> 10) & 0x1f;
  const frac = half & 0x3ff;
  const sign = half & 0x8000 ? -1 : 1;
  if (exp === 0) return sign * 2 ** -14 * (frac / 1024);
  if (exp === 31) return frac ? NaN : sign * Infinity;
  return sign * 2 ** (exp - 15) * (1 + frac / 1024);
}

function uuidText(bytes: Uint8Array): string {
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function decodeCbor(bytes: Uint8Array): unknown {
  const reader = new Reader(bytes);
  const value = reader.value();
  if (!reader.atEnd()) throw new Error("CBOR message has bytes after its value");
  return value;
}
