// The password asked for again before a sensitive change.
import { useState } from "preact/hooks";
import { stepUp, type Answer } from "./api";
import { Field, Form, Status, useRequest } from "./ui";

// What the password confirms: one request with it as the body, or more.
type Confirmed<T> = { method: string; path: string } | { send: (password: string) => Promise<Answer<T>> };

function sender<T>(confirmed: Confirmed<T>): (password: string) => Promise<Answer<T>> {
  return "send" in confirmed ? confirmed.send : (password) => stepUp<T>(confirmed.method, confirmed.path, password);
}

export function StepUpForm<T>(
  props: Confirmed<T> & {
    action: string; // the button's text
    onDone: (answer: Answer<T> & { ok: true }) => void;
    onCancel: () => void;
  },
) {
  const [password, setPassword] = useState("");
  const { busy, error, run } = useRequest();

  async function confirm() {
    const answer = await run(() => sender(props)(password));
    setPassword("");
    if (answer.ok) props.onDone(answer);
  }

  return (
    <Form onSubmit={confirm}>
      <Field
        label="Confirm with your password"
        type="password"
        autocomplete="current-password"
        value={password}
        onValue={setPassword}
      />
      <div class="actions">
        <button type="submit" disabled={busy}>
          {props.action}
        </button>
        <button type="button" class="quiet" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
      <Status text={error} error />
    </Form>
  );
}
