// The password asked for again before a sensitive change.
import { useState } from "preact/hooks";
import { stepUp, type Answer } from "./api";
import { Field, Form, Status, useRequest } from "./ui";

export function StepUpForm<T>(props: {
  action: string; // the button's text
  method: string;
  path: string;
  // what the password is for, when more than one request with it as the body
  send?: (password: string) => Promise<Answer<T>>;
  onDone: (answer: Answer<T> & { ok: true }) => void;
  onCancel: () => void;
}) {
  const [password, setPassword] = useState("");
  const { busy, error, run } = useRequest();

  async function confirm() {
    const send = props.send ?? ((pw: string) => stepUp<T>(props.method, props.path, pw));
    const answer = await run(() => send(password));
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
