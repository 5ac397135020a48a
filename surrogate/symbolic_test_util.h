// Helpers of the symbolic-coefficient tests: random coefficient graphs of the five node
// kinds (with shared sub-graphs and the second operand of every Add outside its first), and
// brute-force references that follow every path: the paths as token lists, the expanded
// monomials and a direct recursive value.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "surrogate/symbolic_coeff.h"

namespace quivex::symbolic_testing {

// One node on a path: its kind and payload (the value bits of Scalar/Scale, the parameter
// of Cos/Sin). A path is read from the root down to its Scalar.
using Token = std::tuple<int, uint64_t>;
using Path = std::vector<Token>;

inline Token token_of(const Node& n) {
  switch (n.kind()) {
    case NodeKind::Scalar:
    case NodeKind::Scale: return {static_cast<int>(n.kind()), std::bit_cast<uint64_t>(n.value())};
    case NodeKind::Cos:
    case NodeKind::Sin: return {static_cast<int>(n.kind()), n.param()};
    case NodeKind::Add: break;
  }
  return {1, 0};
}

// Every path of the graph (Add nodes leave no token), with multiplicity.
inline std::multiset<Path> paths_of(const Node* root) {
  std::multiset<Path> out;
  if (!root) return out;
  std::vector<std::pair<const Node*, Path>> stack{{root, {}}};
  while (!stack.empty()) {
    auto [n, p] = std::move(stack.back());
    stack.pop_back();
    if (n->kind() == NodeKind::Add) {
      stack.emplace_back(n->first(), p);
      stack.emplace_back(n->second(), std::move(p));
      continue;
    }
    p.push_back(token_of(*n));
    if (n->kind() == NodeKind::Scalar) {
      out.insert(std::move(p));
    } else {
      stack.emplace_back(n->first(), std::move(p));
    }
  }
  return out;
}

// A monomial's factor run: parameter -> (cos power, sin power).
using TrigRun = std::map<uint32_t, std::pair<uint32_t, uint32_t>>;

// Run and real factor of one path (the factor multiplied from the Scalar upwards).
inline std::pair<TrigRun, double> monomial_of(const Path& p) {
  TrigRun run;
  double f = 1.0;
  for (size_t i = p.size(); i-- > 0;) {
    const auto [kind, payload] = p[i];
    if (kind == 0) f = std::bit_cast<double>(payload);
    if (kind == 2) f = std::bit_cast<double>(payload) * f;
    if (kind == 3) ++run[static_cast<uint32_t>(payload)].first;
    if (kind == 4) ++run[static_cast<uint32_t>(payload)].second;
  }
  return {run, f};
}

// The summed factor of every run of the expansion.
inline std::map<TrigRun, double> expansion_of(const Node* root) {
  std::map<TrigRun, double> out;
  for (const Path& p : paths_of(root)) {
    auto [run, f] = monomial_of(p);
    out[run] += f;
  }
  return out;
}

inline int factor_count(const Path& p) {
  return static_cast<int>(std::count_if(p.begin(), p.end(), [](const Token& t) {
    return std::get<0>(t) == 3 || std::get<0>(t) == 4;
  }));
}

// The value of a node for parameters θ, straight from the definitions.
inline double value_of(const Node& n, const std::vector<double>& theta) {
  switch (n.kind()) {
    case NodeKind::Scalar: return n.value();
    case NodeKind::Add: return value_of(*n.first(), theta) + value_of(*n.second(), theta);
    case NodeKind::Scale: return n.value() * value_of(*n.first(), theta);
    case NodeKind::Cos: return std::cos(theta[n.param()]) * value_of(*n.first(), theta);
    case NodeKind::Sin: return std::sin(theta[n.param()]) * value_of(*n.first(), theta);
  }
  return 0.0;
}

inline bool reaches(const Node* from, const Node* target) {
  std::vector<const Node*> stack{from};
  std::set<const Node*> seen;
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n == target) return true;
    if (!seen.insert(n).second) continue;
    if (n->first()) stack.push_back(n->first());
    if (n->second()) stack.push_back(n->second());
  }
  return false;
}

// A random graph of about `size` nodes over n_params parameters. Scalars and Scale factors
// are small integers, so that sums of products are exact in any order.
inline NodeRef random_graph(std::mt19937_64& rng, int size, uint32_t n_params, u128 max_count = 4096) {
  static const double scalars[] = {-2.0, -1.0, -0.0, 0.0, 1.0, 1.0, 2.0, 3.0};
  static const double factors[] = {-1.0, 2.0, -1.0, -3.0, 1.0, 0.0};
  std::vector<NodeRef> pool;
  for (int i = 0; i < 3; ++i) pool.push_back(Node::scalar(scalars[rng() % 8]));
  while (static_cast<int>(pool.size()) < size) {
    const NodeRef& x = pool[rng() % pool.size()];
    NodeRef made;
    switch (rng() % 6) {
      case 0: made = Node::scalar(scalars[rng() % 8]); break;
      case 1:
      case 2: {
        const NodeRef& y = pool[rng() % pool.size()];
        if (x->count() + y->count() > max_count) continue;
        // The second operand must not lie below the first.
        if (y != x && reaches(x.get(), y.get())) {
          if (reaches(y.get(), x.get())) continue;
          made = Node::add(y, x);
        } else {
          made = Node::add(x, y);
        }
        break;
      }
      case 3: made = Node::scale(factors[rng() % 6], x); break;
      case 4: made = Node::cos(static_cast<uint32_t>(rng() % n_params), x); break;
      default: made = Node::sin(static_cast<uint32_t>(rng() % n_params), x); break;
    }
    pool.push_back(std::move(made));
  }
  return pool.back();
}

}  // namespace quivex::symbolic_testing
