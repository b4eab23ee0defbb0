/*
 * Wraps one handle of the ZooKeeper C client and turns its callbacks and return codes into
 * blocking calls with Results. Connect starts the handle, sleeps until Watch, running on a client
 * thread, records the outcome in the shared State, and then authenticates if asked to.
 * Authentication comes before the session is handed out because it decides which ACL later node
 * creations use. After that, Watch only passes session changes on to the listener, while the node
 * operations call the client directly.
 */
#include "host/zookeeper.h"

#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/log.h"

namespace artshow::host::zk {
namespace {

// The C client's own log lines go to the process logger at debug level: while
// a server is down the client logs every connection attempt, many a second.
// The registry reports the changes of the session that matter itself.
void ClientLog(const char* message) {
  if (message == nullptr) return;
  std::string_view text(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  log::Logger()->debug("zookeeper client: {}", text);
}

void QuietClientOnce() {
  // The client's log level is global to the process, so one call covers every session.
  static std::once_flag once;
  std::call_once(once, [] { zoo_set_debug_level(ZOO_LOG_LEVEL_WARN); });
}

std::string Millis(std::chrono::milliseconds d) {
  // Whole seconds are shortened: 5000 ms reads "5s", 1500 ms stays "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

// What Watch and Connect share. It is separate from Session because the client can call Watch
// before the Session object has been built. The mutex guards zk_state and established.
struct Session::State {
  std::mutex mu;
  std::condition_variable changed;
  int zk_state = 0;          // last ZOO_*_STATE seen
  bool established = false;  // the first connection was made
  Listener listener;
};

Session::Session(std::string hosts, std::shared_ptr<State> state, zhandle_t* handle)
    : hosts_(std::move(hosts)), state_(std::move(state)), handle_(handle) {}

// The members are destroyed after this body, so the State that Watch reaches through a raw pointer
// outlives the client's threads.
Session::~Session() {
  // Joins the client's threads; no event arrives after this returns.
  zookeeper_close(handle_);
}

void Session::Watch(zhandle_t*, int type, int zk_state, const char*, void* context) {
  // Node events are ignored; the operations below pass 0 for the watch flag and so ask for none.
  if (type != ZOO_SESSION_EVENT) return;
  auto* state = static_cast<State*>(context);
  // Chosen under the lock but delivered after it is released, so the listener never runs with the
  // mutex held. The first connection only sets established; a later loss gives kConnecting, and
  // the reconnect after it kConnected.
  std::optional<SessionEvent> event;
  {
    std::lock_guard lock(state->mu);
    state->zk_state = zk_state;
    if (zk_state == ZOO_CONNECTED_STATE) {
      if (state->established) event = SessionEvent::kConnected;
      state->established = true;
    } else if (zk_state == ZOO_EXPIRED_SESSION_STATE) {
      if (state->established) event = SessionEvent::kExpired;
    } else if (zk_state == ZOO_CONNECTING_STATE || zk_state == ZOO_ASSOCIATING_STATE) {
      if (state->established) event = SessionEvent::kConnecting;
    }
  }
  state->changed.notify_all();
  // The listener is set before the handle exists and never changes.
  if (event && state->listener) state->listener(*event);
}

Result<std::unique_ptr<Session>> Session::Connect(std::string_view hosts, std::chrono::milliseconds session_timeout,
                                                  std::chrono::milliseconds connect_timeout, Listener listener,
                                                  std::optional<Digest> digest) {
  QuietClientOnce();
  const std::string host_list(hosts);
  const std::string where = "ZooKeeper " + host_list;
  if (host_list.empty()) return Fail(where + ": no address");
  auto state = std::make_shared<State>();
  state->listener = std::move(listener);
  // The client takes an int. Longer timeouts are cut to 1073741824 ms, about 12 days, so that the
  // cast cannot overflow.
  const int timeout_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(session_timeout.count(), 1 << 30));
  // Cleared so that the value read after a null handle comes from this call.
  errno = 0;
  zhandle_t* handle =
      zookeeper_init2(host_list.c_str(), &Session::Watch, timeout_ms, nullptr, state.get(), 0, &ClientLog);
  if (handle == nullptr) {
    // Copied first, because building the message may change errno.
    const int error = errno;
    return Fail(where + ": " + (error == EINVAL ? std::string("invalid address") : std::strerror(error)));
  }
  // From here the handle owns a pointer to `state`; the session keeps both.
  std::unique_ptr<Session> session(new Session(host_list, state, handle));
  // The session owns the handle by now, so each failing return below also closes it.
  std::unique_lock lock(state->mu);
  // Expiry and failed authentication end the wait early: they count as settled but not
  // established, which separates a refusal from a timeout.
  const bool settled = state->changed.wait_for(lock, connect_timeout, [&] {
    return state->established || state->zk_state == ZOO_EXPIRED_SESSION_STATE ||
           state->zk_state == ZOO_AUTH_FAILED_STATE;
  });
  const bool established = state->established;
  // Watch needs this mutex, so it is released before authenticating and before a failing return
  // closes the session, which joins the client's threads.
  lock.unlock();
  if (!settled) return Fail(where + ": not reachable within " + Millis(connect_timeout));
  if (!established) return Fail(where + ": the session was refused");
  // Authentication gets the full limit again, so with 5 s Connect may block for about 10 s.
  if (digest) {
    if (auto ok = session->Authenticate(*digest, connect_timeout); !ok) return Fail(where + ": " + ok.error().message);
  }
  return session;
}

// Makes the client's asynchronous authentication blocking: the completion stores the result code
// in Outcome and wakes this thread.
Status Session::Authenticate(const Digest& digest, std::chrono::milliseconds timeout) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable done;
    std::optional<int> rc;
  };
  // Shared with the completion, which may come after a timeout here.
  auto outcome = std::make_shared<Outcome>();
  // The C callback carries only a raw pointer, so it gets a heap copy of the shared_ptr. That copy
  // keeps Outcome alive even if this method has already returned.
  auto* held = new std::shared_ptr<Outcome>(outcome);
  const std::string credential = digest.user + ":" + digest.password;
  const int rc = zoo_add_auth(
      handle_, "digest", credential.data(), static_cast<int>(credential.size()),
      [](int rc, const void* data) {
        // Takes over the heap copy and frees it when the completion ends.
        std::unique_ptr<std::shared_ptr<Outcome>> mine(static_cast<std::shared_ptr<Outcome>*>(const_cast<void*>(data)));
        {
          std::lock_guard lock((*mine)->mu);
          (*mine)->rc = rc;
        }
        (*mine)->done.notify_all();
      },
      held);
  // The request was not accepted, so no completion will free the copy. After a timeout it must not
  // be freed here, as the completion may still use it.
  if (rc != ZOK) {
    delete held;
    return Fail("cannot authenticate as " + digest.user + ": " + zerror(rc));
  }
  std::unique_lock lock(outcome->mu);
  if (!outcome->done.wait_for(lock, timeout, [&] { return outcome->rc.has_value(); })) {
    return Fail("no answer to the authentication as " + digest.user + " within " + Millis(timeout));
  }
  if (*outcome->rc != ZOK) return Fail("authentication as " + digest.user + " refused: " + zerror(*outcome->rc));
  // Set only once the server has accepted the identity; nodes created from now on are restricted.
  restricted_ = true;
  return Ok();
}

// The creator ACL stands for the identities the session has authenticated as, and the server
// rejects it from a session that has none.
const ::ACL_vector* Session::Acl() const { return restricted_ ? &ZOO_CREATOR_ALL_ACL : &ZOO_OPEN_ACL_UNSAFE; }

Result<std::vector<AclEntry>> Session::Acl(const std::string& path) {
  ACL_vector acl{};
  ::Stat stat{};
  const int rc = zoo_get_acl(handle_, path.c_str(), &acl, &stat);
  if (rc != ZOK) return Fail(Failure("read the ACL of", path, rc));
  // Scheme and id are copied into strings before the client's vector is freed.
  std::vector<AclEntry> entries;
  for (int i = 0; i < acl.count; ++i) {
    entries.push_back({acl.data[i].id.scheme, acl.data[i].id.id, acl.data[i].perms});
  }
  deallocate_ACL_vector(&acl);
  return entries;
}

std::int64_t Session::id() const {
  const clientid_t* client = zoo_client_id(handle_);
  return client != nullptr ? client->client_id : 0;
}

std::chrono::milliseconds Session::timeout() const { return std::chrono::milliseconds(zoo_recv_timeout(handle_)); }

bool Session::connected() const { return zoo_state(handle_) == ZOO_CONNECTED_STATE; }

// For example "ZooKeeper h1:2181: cannot create /a/b: no node".
Error Session::Failure(std::string_view what, const std::string& path, int rc) const {
  return Error("ZooKeeper " + hosts_ + ": cannot " + std::string(what) + " " + path + ": " + zerror(rc));
}

Status Session::CreatePersistentPath(const std::string& path) {
  // The search starts at 1 to skip the leading slash. "/a/b/c" creates "/a", "/a/b" and then, when
  // no slash is left, the whole path.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    const int rc = zoo_create(handle_, prefix.c_str(), nullptr, -1, Acl(), ZOO_PERSISTENT, nullptr, 0);
    // An existing node counts as success, so repeated calls and other processes creating the same
    // parents do no harm.
    if (rc != ZOK && rc != ZNODEEXISTS) return std::unexpected(Failure("create", prefix, rc));
    if (slash == std::string::npos) return Ok();
  }
}

Result<bool> Session::CreateEphemeral(const std::string& path, std::string_view data) {
  // Empty data is passed as null with length -1, which creates the node without data.
  const int rc =
      zoo_create(handle_, path.c_str(), data.empty() ? nullptr : data.data(),
                 data.empty() ? -1 : static_cast<int>(data.size()), Acl(), ZOO_EPHEMERAL, nullptr, 0);
  // Also false when the node belongs to this session; the owner from Exists compared with id()
  // tells the two apart.
  if (rc == ZNODEEXISTS) return false;
  if (rc != ZOK) return std::unexpected(Failure("create", path, rc));
  return true;
}

Result<bool> Session::Delete(const std::string& path) {
  const int rc = zoo_delete(handle_, path.c_str(), -1);
  if (rc == ZNONODE) return false;
  if (rc != ZOK) return std::unexpected(Failure("delete", path, rc));
  return true;
}

Result<std::optional<NodeStat>> Session::Exists(const std::string& path) {
  struct Stat stat {};
  const int rc = zoo_exists(handle_, path.c_str(), 0, &stat);
  // Absence is a successful answer holding nullopt; only other codes become errors.
  if (rc == ZNONODE) return std::optional<NodeStat>();
  if (rc != ZOK) return std::unexpected(Failure("read", path, rc));
  return std::optional<NodeStat>(NodeStat{stat.ephemeralOwner, stat.ctime});
}

Result<std::vector<std::string>> Session::Children(const std::string& path) {
  struct String_vector names {};
  const int rc = zoo_get_children(handle_, path.c_str(), 0, &names);
  if (rc == ZNONODE) return std::vector<std::string>();
  if (rc != ZOK) return std::unexpected(Failure("list", path, rc));
  std::vector<std::string> result;
  result.reserve(static_cast<std::size_t>(names.count));
  for (int i = 0; i < names.count; ++i) result.emplace_back(names.data[i]);
  // The names were copied above; the client allocated this array and the caller must free it.
  deallocate_String_vector(&names);
  return result;
}

}  // namespace artshow::host::zk
