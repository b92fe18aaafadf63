// How much of the caller's quota their files take.
import { useEffect, useState } from "preact/hooks";
import { filesApi, formatBytes, type Usage } from "./api";

export function UsageLine({ refresh }: { refresh: number }) {
  const [usage, setUsage] = useState<Usage | null>(null);
  useEffect(() => {
    filesApi.usage().then((answer) => answer.ok && setUsage(answer.body));
  }, [refresh]);
  if (!usage) return null;
  const files = `${usage.files} ${usage.files === 1 ? "file" : "files"}`;
  return (
    <p class="usage">
      {usage.limit_bytes > 0 ? (
        <>
          <meter min={0} max={usage.limit_bytes} value={usage.bytes} aria-label="Storage used" />
          <small>
            {formatBytes(usage.bytes)} of {formatBytes(usage.limit_bytes)} used · {files}
          </small>
        </>
      ) : (
        <small>
          {formatBytes(usage.bytes)} used · {files}
        </small>
      )}
    </p>
  );
}
