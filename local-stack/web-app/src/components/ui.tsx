// Small building blocks every page uses: an error line, a busy line, a
// progress bar and a labelled field, so pages show errors and long work
// the same way.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { currentOutage, onAvailability } from "@/lib/availability";
import { oneReadAtATime } from "@/lib/one-read-at-a-time";

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

export function ErrorLine({ error }: { error: unknown }) {
  if (error === null || error === undefined || error === "") return null;
  return (
    <p className="error" role="alert">
      {errorMessage(error)}
    </p>
  );
}

export function Notice({ text }: { text?: string | null }) {
  if (!text) return null;
  return (
    <p className="notice" role="status">
      {text}
    </p>
  );
}

export function Busy({ label }: { label: string }) {
  return (
    <p className="busy" role="status" aria-live="polite">
      {label}
    </p>
  );
}

export function Progress({ label, fraction }: { label: string; fraction: number | null }) {
  const percent = fraction === null ? undefined : Math.round(fraction * 100);
  return (
    <div className="progress">
      <label>
        {label}
        {percent !== undefined ? ` ${percent}%` : ""}
        <progress max={100} value={percent} />
      </label>
    </div>
  );
}

export function Field({ label, children, hint }: { label: string; children: ReactNode; hint?: string }) {
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      {children}
      {hint ? <span className="hint">{hint}</span> : null}
    </label>
  );
}

// `writable`, once known, says whether the section's write controls are
// offered (pages and their tests wait for it rather than for a time).
export function Section({
  title,
  children,
  actions,
  writable,
}: {
  title: string;
  children: ReactNode;
  actions?: ReactNode;
  writable?: boolean;
}) {
  return (
    <section className="card" aria-label={title} data-writable={writable === undefined ? undefined : String(writable)}>
      <header className="card-head">
        <h2>{title}</h2>
        {actions}
      </header>
      {children}
    </section>
  );
}

// Runs an async loader and keeps its value, error and a reload. Loads run
// one at a time (oneReadAtATime): a reload asked for while one runs runs
// once after it. A load for deps before the current ones shows nothing. A
// load that failed runs again when an outage of the service ends.
export function useLoad<T>(load: () => Promise<T>, deps: unknown[]) {
  const [value, setValue] = useState<T | undefined>(undefined);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);
  const current = useRef<object | null>(null);
  const failed = useRef(false);
  const flight = useMemo(() => {
    const mine = {};
    const reload = oneReadAtATime(async () => {
      if (current.current !== mine) return;
      setLoading(true);
      try {
        const v = await load();
        if (current.current !== mine) return;
        failed.current = false;
        setValue(v);
        setError(null);
      } catch (e) {
        if (current.current !== mine) return;
        failed.current = true;
        setError(e);
      }
      setLoading(false);
    });
    return { mine, reload };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  const reload = flight.reload;
  useEffect(() => {
    current.current = flight.mine;
    flight.reload();
  }, [flight]);
  useEffect(
    () =>
      onAvailability((outage) => {
        if (!outage && failed.current) reload();
      }),
    [reload],
  );
  return { value, error, loading, reload, setValue };
}

// Runs one action at a time for a form: busy while it runs, its error kept,
// and the notice of what it did. A new action, or a failure, takes the
// notice away, so a notice never stands beside an error. A failure that
// met an outage goes once the outage ends: it no longer holds, and what the
// person typed is still there to act on again.
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const metOutage = useRef(false);
  const run = useCallback(async (action: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    setNotice(null);
    metOutage.current = false;
    try {
      await action();
    } catch (e) {
      setNotice(null);
      setError(e);
      metOutage.current = currentOutage() !== null;
    } finally {
      setBusy(false);
    }
  }, []);
  useEffect(
    () =>
      onAvailability((outage) => {
        if (outage || !metOutage.current) return;
        metOutage.current = false;
        setError(null);
      }),
    [],
  );
  return { busy, error, run, setError, notice, setNotice };
}

export function Json({ value }: { value: unknown }) {
  return <pre className="json">{JSON.stringify(value, null, 2)}</pre>;
}

// A member's name as a label: "declared_prefix" reads "Declared prefix".
export function labelOfKey(key: string): string {
  const words = key.replace(/[_.]+/g, " ").trim();
  return words ? words[0].toUpperCase() + words.slice(1) : key;
}

// A value as a person reads it: nothing is "None", a flag "Yes" or "No", a
// list of plain values its values in a row.
export function shownValue(value: unknown): string {
  if (value === null || value === undefined || value === "") return "None";
  if (value === true) return "Yes";
  if (value === false) return "No";
  if (Array.isArray(value)) return value.length ? value.map(shownValue).join(", ") : "None";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

const isRecord = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);

// Whether a value says nothing: none, an empty text, list or record, or a
// record of such.
export function saysNothing(v: unknown): boolean {
  if (v === null || v === undefined || v === "") return true;
  if (Array.isArray(v)) return v.every(saysNothing);
  if (isRecord(v)) return Object.values(v).every(saysNothing);
  return false;
}

// A record as labelled fields, the way every settings section shows its
// values: each member by its label (given in `labels`, else its name in
// words); records and lists of records inside it the same way, nested.
// `omitEmpty` leaves out members that say nothing (an answer's unused
// parts).
export function Facts({
  value,
  labels = {},
  className,
  omitEmpty = false,
}: {
  value: Record<string, unknown>;
  labels?: Record<string, string>;
  className?: string;
  omitEmpty?: boolean;
}) {
  const shownMembers = Object.entries(value).filter(([, v]) => !omitEmpty || !saysNothing(v));
  return (
    <dl className={className ? `facts ${className}` : "facts"}>
      {shownMembers.map(([key, v]) => [
        <dt key={`${key}-t`}>{labels[key] ?? labelOfKey(key)}</dt>,
        <dd key={`${key}-d`} data-key={key}>
          {isRecord(v) ? (
            <Facts value={v} labels={labels} omitEmpty={omitEmpty} />
          ) : Array.isArray(v) && v.some(isRecord) ? (
            <ol className="fact-list">
              {v.map((item, i) => (
                <li key={i}>{isRecord(item) ? <Facts value={item} labels={labels} omitEmpty={omitEmpty} /> : shownValue(item)}</li>
              ))}
            </ol>
          ) : (
            shownValue(v)
          )}
        </dd>,
      ])}
    </dl>
  );
}
