#pragma once
// The control runtime's root: the robot backend interface, one joint-state
// reading, the command modes and hal::Error, the error of the whole runtime.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/base/result.hpp"
#include "quorvel/dynamics/dyn_error.hpp"

namespace quorvel::hal {

enum class ControlMode : std::uint8_t { Position = 0, Velocity = 1, Torque = 2 };

// "Position", "Velocity" or "Torque".
std::string_view mode_name(ControlMode m);

struct Error {
  struct DofMismatch {
    std::size_t expected = 0;
    std::size_t got = 0;
    bool operator==(const DofMismatch&) const = default;
  };
  struct NonFinite {
    std::string what;  // "q", "qd" or "tau"
    bool operator==(const NonFinite&) const = default;
  };
  struct NotEnabled {
    bool operator==(const NotEnabled&) const = default;
  };
  struct EStop {
    bool operator==(const EStop&) const = default;
  };
  struct UnsupportedMode {
    ControlMode mode = ControlMode::Position;
    bool operator==(const UnsupportedMode&) const = default;
  };
  struct OutOfLimit {
    std::size_t joint = 0;
    double value = 0.0;
    double lower = 0.0;
    double upper = 0.0;
    bool operator==(const OutOfLimit&) const = default;
  };
  struct NotConnected {
    bool operator==(const NotConnected&) const = default;
  };
  struct HardwareRequired {
    std::string what;
    bool operator==(const HardwareRequired&) const = default;
  };
  struct Collision {
    std::string what;
    bool operator==(const Collision&) const = default;
  };
  struct Dyn {
    dynamics::DynError error;
    bool operator==(const Dyn&) const = default;
  };
  // Every free text of the runtime that has no kind of its own.
  struct Backend {
    std::string text;
    bool operator==(const Backend&) const = default;
  };

  using Kind = std::variant<DofMismatch, NonFinite, NotEnabled, EStop, UnsupportedMode, OutOfLimit, NotConnected,
                            HardwareRequired, Collision, Dyn, Backend>;
  Kind kind;

  explicit Error(Kind k) : kind(std::move(k)) {}
  // Implicit, so that QV_TRY passes a dynamics failure on as the Dyn kind.
  Error(dynamics::DynError e) : kind(Dyn{std::move(e)}) {}

  static Error dof_mismatch(std::size_t expected, std::size_t got) { return Error(Kind{DofMismatch{expected, got}}); }
  static Error non_finite(std::string what) { return Error(Kind{NonFinite{std::move(what)}}); }
  static Error not_enabled() { return Error(Kind{NotEnabled{}}); }
  static Error estop() { return Error(Kind{EStop{}}); }
  static Error unsupported_mode(ControlMode m) { return Error(Kind{UnsupportedMode{m}}); }
  static Error out_of_limit(std::size_t joint, double value, double lower, double upper) {
    return Error(Kind{OutOfLimit{joint, value, lower, upper}});
  }
  static Error not_connected() { return Error(Kind{NotConnected{}}); }
  static Error hardware_required(std::string what) { return Error(Kind{HardwareRequired{std::move(what)}}); }
  static Error collision(std::string what) { return Error(Kind{Collision{std::move(what)}}); }
  static Error dyn(dynamics::DynError e) { return Error(Kind{Dyn{std::move(e)}}); }
  static Error backend(std::string text) { return Error(Kind{Backend{std::move(text)}}); }

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }

  // The one-line text of the error.
  std::string message() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using HalResult = Result<T, Error>;

// One reading of a backend, every vector in joint order.
struct JointState {
  std::vector<double> q;
  std::optional<std::vector<double>> qd;   // absent when the backend does not measure velocities
  std::optional<std::vector<double>> tau;  // absent when it does not measure torques
  double t = 0.0;                          // the backend's clock (s)

  // qd when present, else zeros as long as q.
  std::vector<double> qd_or_zero() const;
};

// A robot as the control runtime sees it. Commands take the vector by reference
// and copy what they keep; every command checks length, finiteness, the e-stop
// latch, the enabled flag and (where it matters) the mode, in that order, and the
// first failed check decides with nothing changed.
class RobotBackend {
 public:
  virtual ~RobotBackend() = default;

  virtual std::size_t dof() const = 0;
  virtual std::vector<std::string> joint_names() const = 0;
  virtual Result<void, Error> enable() = 0;
  virtual Result<void, Error> disable() = 0;
  virtual bool is_enabled() const = 0;
  virtual Result<void, Error> estop() = 0;
  virtual Result<void, Error> clear_estop() = 0;
  virtual bool is_estopped() const = 0;
  virtual ControlMode mode() const = 0;
  virtual Result<void, Error> set_mode(ControlMode m) = 0;
  virtual Result<void, Error> command_joint_positions(const std::vector<double>& q) = 0;
  virtual Result<void, Error> command_joint_velocities(const std::vector<double>& qd) = 0;
  virtual Result<void, Error> command_joint_torques(const std::vector<double>& tau) = 0;
  virtual Result<JointState, Error> read_state() = 0;
  virtual std::vector<double> joint_positions() const = 0;
  virtual Result<void, Error> step(double dt) = 0;
};

}  // namespace quorvel::hal
