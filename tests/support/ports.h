// Ports for tests that start listeners the launcher must find: each one
// reserved for as long as its holder lives, so that no two tests running at
// once (in one process, in two, or from two build trees) get the same port.
#ifndef KESTRUNE_TESTS_SUPPORT_PORTS_H_
#define KESTRUNE_TESTS_SUPPORT_PORTS_H_

namespace kestrune::testing {

// Inclusive.
struct PortRange {
  int first = 0;
  int last = 0;
  bool operator==(const PortRange&) const = default;
};

// The ports tests draw from: outside the system's ephemeral range, which
// every outgoing connection and every bind to port 0 takes from. Below it
// when there is room there (the ports nearest it), otherwise above it.
PortRange testPortRange(int ephemeral_first, int ephemeral_last);
// Reads the ephemeral range from /proc/sys/net/ipv4/ip_local_port_range.
PortRange testPortRange();

// A port that nothing listens on, held through a lock on
// /tmp/kestrune-test-ports/<port>.lock until destroyed. Tried without
// blocking over the range from an offset that depends on the process id.
// Throws when every port of the range is taken.
class ReservedPort {
 public:
  ReservedPort();
  explicit ReservedPort(PortRange range);
  ~ReservedPort();
  ReservedPort(ReservedPort&& other) noexcept;
  ReservedPort& operator=(ReservedPort&& other) noexcept;
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int number() const { return number_; }

 private:
  int number_ = 0;
  int lock_ = -1;  // the open lock file holding the flock
};

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_PORTS_H_
