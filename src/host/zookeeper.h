#pragma once
// A ZooKeeper session over the multi-threaded C client: connect with a time
// limit, the few synchronous node operations the registry needs, and session
// events for whoever must react to reconnects and expiry.
//
// The C client runs its own two threads; session events arrive on one of
// them. A listener must not call back into the session from there (the
// synchronous operations wait for that very thread): it should hand the event
// to a thread of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

typedef struct _zhandle zhandle_t;
struct ACL_vector;

namespace artshow::host::zk {

enum class SessionEvent {
  kConnected,   // connected, or reconnected to the same session
  kConnecting,  // the connection was lost; the client is reconnecting
  kExpired,     // the server ended the session: its ephemeral nodes are gone
};

struct NodeStat {
  std::int64_t ephemeral_owner = 0;  // session id of the owner, 0: persistent
  std::int64_t created_ms = 0;
};

// The identity a session authenticates as, in ZooKeeper's digest scheme.
// The nodes such a session creates can be read and changed only by that
// identity.
struct Digest {
  std::string user;
  std::string password;
};

// One entry of a node's access control list.
struct AclEntry {
  std::string scheme;  // "world", "digest", ...
  std::string id;      // "anyone", "user:<hash>", ...
  int perms = 0;       // ZOO_PERM_* bits
};

class Session {
 public:
  using Listener = std::function<void(SessionEvent)>;

  // Opens a session to `hosts` ("h1:2181,h2:2181") asking for
  // `session_timeout` (the server may bound it), and waits at most
  // `connect_timeout` for it to be established. `listener`, if any, hears of
  // every later change of the session (not of the first connection).
  // With `digest` the session authenticates before it is returned, and the
  // nodes it creates carry an ACL that lets only that identity in; without
  // one they are open to all.
  static Result<std::unique_ptr<Session>> Connect(std::string_view hosts, std::chrono::milliseconds session_timeout,
                                                  std::chrono::milliseconds connect_timeout, Listener listener = {},
                                                  std::optional<Digest> digest = std::nullopt);

  // Closes the session; its ephemeral nodes go at once when connected.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The session id, the owner of ephemeral nodes created through it.
  std::int64_t id() const;
  // The session timeout the server granted.
  std::chrono::milliseconds timeout() const;
  bool connected() const;
  const std::string& hosts() const { return hosts_; }

  // Creates `path` and its missing parents as persistent nodes.
  Status CreatePersistentPath(const std::string& path);
  // Creates an ephemeral node owned by this session. Returns false, creating
  // nothing, when the node exists already.
  Result<bool> CreateEphemeral(const std::string& path, std::string_view data = {});
  // Deletes `path`, whatever its version. Returns false when it was absent.
  Result<bool> Delete(const std::string& path);
  // The node's stat, nullopt when absent.
  Result<std::optional<NodeStat>> Exists(const std::string& path);
  // The names of the children of `path`; empty when it does not exist.
  Result<std::vector<std::string>> Children(const std::string& path);
  // The access control list of `path`.
  Result<std::vector<AclEntry>> Acl(const std::string& path);

 private:
  struct State;
  Session(std::string hosts, std::shared_ptr<State> state, zhandle_t* handle);
  static void Watch(zhandle_t* handle, int type, int state, const char* path, void* context);
  Error Failure(std::string_view what, const std::string& path, int rc) const;
  Status Authenticate(const Digest& digest, std::chrono::milliseconds timeout);
  // The ACL of the nodes this session creates.
  const ::ACL_vector* Acl() const;

  std::string hosts_;
  std::shared_ptr<State> state_;
  zhandle_t* handle_;
  bool restricted_ = false;  // authenticated: nodes are created for this identity only
};

}  // namespace artshow::host::zk
