// The files a user started and has not finished, newest first.
import { useEffect, useState } from "preact/hooks";
import { Link } from "../router";
import type { Node } from "../files/api";
import { hasThumbnail, mediaApi, thumbnailUrl, type Position } from "./api";

export function ContinueWatching() {
  const [items, setItems] = useState<{ node: Node; position: Position }[]>([]);
  useEffect(() => {
    mediaApi.continueWatching().then((a) => a.ok && setItems(a.body.items));
  }, []);
  if (items.length === 0) return null;
  return (
    <section class="continue" aria-labelledby="continue-heading">
      <h2 id="continue-heading">Continue watching</h2>
      <ul class="continue-row">
        {items.map(({ node, position }) => (
          <li key={node.id}>
            <Link href={`/play/${node.id}`}>
              {hasThumbnail(node) && <img src={thumbnailUrl(node.id, 320)} alt="" loading="lazy" width={160} height={90} />}
              <span>{node.name}</span>
              {position.duration_ms ? (
                <progress max={position.duration_ms} value={position.position_ms} aria-label={`${node.name} watched`} />
              ) : null}
            </Link>
          </li>
        ))}
      </ul>
    </section>
  );
}
