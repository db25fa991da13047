/*
 * Builds a joint vector whose entries each come from rng.uniform over the matching lower and upper
 * bounds, advancing the caller's generator.
 */
#include "quorvel/base/arith.hpp"

#include <cassert>

namespace quorvel {

Eigen::VectorXd random_joint_vector(SplitMix64& rng, const Eigen::VectorXd& lower,
                                    const Eigen::VectorXd& upper) {
  assert(lower.size() == upper.size());
  // With asserts compiled out, mismatched bounds give a vector as long as the shorter one, so
  // indexing stays within both.
  const Eigen::Index n = std::min(lower.size(), upper.size());
  Eigen::VectorXd q(n);
  for (Eigen::Index i = 0; i < n; ++i) q[i] = rng.uniform(lower[i], upper[i]);
  return q;
}

}  // namespace quorvel
