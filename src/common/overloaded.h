// The usual visitor of several lambdas, one per alternative of a variant:
//   std::visit(Overloaded{[](const A&) { ... }, [](const B&) { ... }}, v);
#pragma once

namespace morvane {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace morvane
