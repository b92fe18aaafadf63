// Until a storage volume exists no file can be kept: administrators are led
// to the storage page, others told that storage is not set up yet once an
// upload was refused for it (only administrators may list volumes). Shown
// on the user's own root.
import { useEffect, useState } from "preact/hooks";
import { call, isAdmin, type Me } from "../api";
import { Link } from "../router";
import { useNoVolumeRefusal } from "./uploads";

export function NoVolumeNotice({ me }: { me: Me }) {
  const admin = isAdmin(me.user);
  const [none, setNone] = useState(false);
  const refused = useNoVolumeRefusal();
  useEffect(() => {
    if (!admin) return;
    call<{ volumes: unknown[] }>("GET", "/api/v1/admin/storage/volumes").then((a) => setNone(a.ok && a.body.volumes.length === 0));
  }, [admin]);
  if (admin && none) {
    return (
      <div class="notice callout" role="note">
        <strong>No storage volume yet.</strong> Files are kept on a storage volume, and none is set up.{" "}
        <Link href="/admin/storage">Add a storage volume</Link>
      </div>
    );
  }
  if (!admin && refused) {
    return (
      <div class="notice callout" role="note">
        <strong>Storage is not set up yet.</strong> Ask the administrator to add a storage volume.
      </div>
    );
  }
  return null;
}
