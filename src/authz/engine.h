// The ACL engine: a subject's effective capabilities on an object, from the
// object's owner, its ancestry and the allow and deny entries along it. It
// reads nothing itself; a Resolver (the file tree) reports objects and
// entries, and every call reads them afresh.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "authz/capability.h"
#include "db/time.h"
#include "kernel/error.h"

namespace tallowmere::authz {

inline const ErrorKind ErrDenied{"authz: denied"};
inline const ErrorKind ErrObjectNotFound{"authz: object not found"};

// Who acts: a signed-in user, or a share-link visitor (link id set, no user).
struct Subject {
  std::string user_id;
  std::vector<std::string> groups;
  bool is_owner = false;  // the server's owner
  bool is_admin = false;  // the owner or a holder of the role "admin"
  std::string profile;    // the session's client profile
  std::string link_id;
  std::string session_id;
  // Nothing beyond it is held: for a link visitor, what the link's creator
  // holds on the linked item now.
  Capability ceiling = kAll;
};

struct Object {
  std::string type;
  std::string id;
  std::string owner_id;
  std::string parent_type;  // empty: no parent
  std::string parent_id;
};

struct Entry {
  std::string subject_type;  // "user", "group" or "link"
  std::string subject_id;
  Capability capabilities;
  bool deny = false;
  db::Instant expires_at;  // zero: never
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // ErrObjectNotFound for an unknown object.
  virtual Result<Object> FindObject(std::string_view type, std::string_view id) = 0;
  // The entries attached to the object itself.
  virtual Result<std::vector<Entry>> Entries(std::string_view type, std::string_view id) = 0;
};

class Engine {
 public:
  using Clock = std::function<db::Instant()>;

  // With the system clock.
  explicit Engine(Resolver& resolver);
  Engine(Resolver& resolver, Clock clock);

  // Owners of the object or of any ancestor hold everything. Otherwise the
  // entries apply from the root down: each level adds what it allows and
  // then takes away what it denies, so a deeper allow can grant again what a
  // higher deny took. Administrators hold everything on system objects; a
  // "tv" session never holds anything on them.
  Result<Capability> Effective(std::string_view object_type, std::string_view object_id,
                               const Subject& subject) const;

  // Nothing when the subject holds every wanted capability; ErrDenied
  // otherwise, and also for an unknown object so the two look alike.
  Status Check(Capability wanted, const Subject& subject, std::string_view object_type,
               std::string_view object_id) const;

 private:
  Result<std::vector<Object>> Ancestry(Object object) const;

  Resolver& resolver_;
  Clock clock_;
};

}  // namespace tallowmere::authz
