/*
 * Builds error values as shared nodes and answers questions about them by walking their causes
 * depth first. A factory fills a fresh node and hands it over as const, so copies of an error
 * share one node and its address serves as the identity. Texts are composed when the error is
 * made, not when it is read.
 */
#include "base/error.h"

namespace sc {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrap(std::string text, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  // An empty cause is dropped, so the list holds only real errors.
  if (cause) n->causes.push_back(std::move(cause));
  return Error(std::move(n));
}

Error Error::Context(std::string_view context, const Error& cause) {
  if (!cause) return New(std::string(context));
  return Wrap(fmt::format("{}: {}", context, cause.text()), cause);
}

Error Error::Join(std::vector<Error> errors) {
  std::vector<Error> kept;
  for (auto& e : errors)
    if (e) kept.push_back(std::move(e));
  if (kept.empty()) return Error();
  // A lone survivor comes back as itself and keeps its identity.
  if (kept.size() == 1) return kept.front();
  auto n = std::make_shared<Node>();
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) n->text += '\n';
    n->text += kept[i].text();
  }
  n->causes = std::move(kept);
  return Error(std::move(n));
}

Error Error::HTTP(int status, std::string text, std::string token) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->status = status;
  n->token = std::move(token);
  return Error(std::move(n));
}

const std::string& Error::text() const { return node_ ? node_->text : kEmpty; }

const Error::Node* Error::FindHTTP() const {
  if (!node_) return nullptr;
  // Tests that a status is present, not its value; an outer status hides those of its causes.
  if (node_->status) return node_.get();
  for (const auto& c : node_->causes)
    if (const Node* n = c.FindHTTP()) return n;
  return nullptr;
}

std::optional<int> Error::HTTPStatus() const {
  const Node* n = FindHTTP();
  return n ? n->status : std::nullopt;
}

std::string Error::HTTPToken() const {
  const Node* n = FindHTTP();
  return n ? n->token : std::string();
}

bool Error::Is(const Error& target) const {
  // With either side empty, they match only when both are.
  if (!node_ || !target.node_) return node_ == target.node_;
  if (node_ == target.node_) return true;
  for (const auto& c : node_->causes)
    if (c.Is(target)) return true;
  return false;
}

}  // namespace sc
