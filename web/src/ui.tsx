// The small pieces every page is made of: labelled fields, the status
// line, and a request that marks the page busy while it runs.
import type { ComponentChildren, InputHTMLAttributes } from "preact";
import { useState } from "preact/hooks";
import type { Answer } from "./api";

interface InputProps {
  label: string;
  value: string;
  onValue: (value: string) => void;
  type?: "text" | "password" | "email";
  name?: string;
  autocomplete?: string;
  autocapitalize?: "none" | "characters";
  spellcheck?: boolean;
  inputMode?: "numeric" | "text";
  maxLength?: number;
  required?: boolean;
  disabled?: boolean;
}

let fieldCount = 0;

export function Field({ label, value, onValue, ...input }: InputProps) {
  const [id] = useState(() => `field-${++fieldCount}`);
  // Preact types each input type's attributes apart; these suit all three.
  const attributes = input as InputHTMLAttributes<HTMLInputElement>;
  return (
    <>
      <label for={id}>{label}</label>
      <input id={id} value={value} onInput={(e) => onValue(e.currentTarget.value)} {...attributes} />
    </>
  );
}

// A code the user copies from another screen: capitals, never remembered
// or spell-checked.
export function CodeField(props: Pick<InputProps, "label" | "value" | "onValue">) {
  return <Field {...props} autocapitalize="characters" autocomplete="off" spellcheck={false} required />;
}

export function Status({ text, error }: { text: string; error?: boolean }) {
  return (
    <p class={error ? "message error" : "message"} role="status" aria-live="polite">
      {text}
    </p>
  );
}

export function Card({ title, wide, children }: { title?: string; wide?: boolean; children: ComponentChildren }) {
  return (
    <section class={wide ? "card wide" : "card"}>
      {title && <h2>{title}</h2>}
      {children}
    </section>
  );
}

// Runs one request at a time; a refusal becomes the error text.
export function useRequest() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  async function run<T>(request: () => Promise<Answer<T>>): Promise<Answer<T>> {
    setBusy(true);
    setError("");
    const answer = await request();
    setBusy(false);
    if (!answer.ok) setError(answer.message);
    return answer;
  }
  return { busy, error, run };
}

// A form whose submit runs `onSubmit` instead of loading a page.
export function Form({ onSubmit, children }: { onSubmit: () => void; children: ComponentChildren }) {
  return (
    <form
      class="form"
      onSubmit={(event) => {
        event.preventDefault();
        onSubmit();
      }}
    >
      {children}
    </form>
  );
}

// What is not a number goes to the server as typed, so that its refusal
// is what the page shows.
export function wholeNumber(text: string): number | string {
  const n = Number(text);
  return Number.isInteger(n) ? n : text;
}
