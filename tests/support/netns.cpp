#include "tests/support/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace kelvo_test {
namespace {

bool g_private = false;

bool WriteFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

bool LoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(fd);
  return ok;
}

}  // namespace

bool EnterPrivateNetwork() {
  if (std::getenv("KELVO_TEST_SHARED_NETWORK") != nullptr) return false;
  if (unshare(CLONE_NEWNET) != 0) {
    // Not privileged: a user namespace brings the capability along.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    WriteFile("/proc/self/setgroups", "deny");
    WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  g_private = LoopbackUp();
  return g_private;
}

bool HavePrivateNetwork() { return g_private; }

bool RunCommand(const std::string& command) {
  const std::string line = command + " 1>&2";
  return std::system(line.c_str()) == 0;
}

std::unique_ptr<NetNamespace> NetNamespace::Create() {
  int fd = -1;
  // unshare() switches only the calling thread, so a short-lived thread makes
  // the namespace and hands back a descriptor that keeps it alive.
  std::thread maker([&fd] {
    if (unshare(CLONE_NEWNET) != 0) return;
    LoopbackUp();
    fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  });
  maker.join();
  if (fd < 0) return nullptr;
  return std::unique_ptr<NetNamespace>(new NetNamespace(fd));
}

NetNamespace::~NetNamespace() {
  if (fd_ >= 0) close(fd_);
}

std::string NetNamespace::Path() const { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_); }

void NetNamespace::Enter() {
  saved_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (setns(fd_, CLONE_NEWNET) != 0) std::perror("setns");
}

void NetNamespace::Leave() {
  if (saved_fd_ >= 0) {
    if (setns(saved_fd_, CLONE_NEWNET) != 0) std::perror("setns back");
    close(saved_fd_);
    saved_fd_ = -1;
  }
}

bool NetNamespace::Command(const std::string& command) {
  return Run([&] { return RunCommand(command); });
}

bool CreateVethPair(const std::string& local_name, const std::string& local_cidr, const std::string& peer_name,
                    const std::string& peer_cidr, NetNamespace* peer) {
  std::string add = "ip link add " + local_name + " type veth peer name " + peer_name;
  if (peer != nullptr) add += " netns " + peer->Path();
  if (!RunCommand(add)) return false;
  if (!RunCommand("ip addr add " + local_cidr + " dev " + local_name + " && ip link set " + local_name + " up"))
    return false;
  const std::string peer_setup = "ip addr add " + peer_cidr + " dev " + peer_name + " && ip link set " + peer_name + " up";
  if (!(peer != nullptr ? peer->Command(peer_setup) : RunCommand(peer_setup))) return false;
  // A veth end reports carrier a moment after "up"; a datagram sent through
  // it before then is dropped, which on a loaded machine lost the first
  // broadcasts of a test. Wait (bounded) until both ends are up.
  const auto wait_up = [](const std::string& name) {
    return "for i in $(seq 200); do ip -o link show dev " + name +
           " | grep -q 'LOWER_UP' && exit 0; sleep 0.025; done; exit 1";
  };
  if (!RunCommand(wait_up(local_name))) return false;
  return peer != nullptr ? peer->Command(wait_up(peer_name)) : RunCommand(wait_up(peer_name));
}

}  // namespace kelvo_test
