// The numbered migration steps. Each runs inside the transaction that `migrate_with` opened, with
// foreign keys off, before the schema literal: it must tolerate any table being absent.
#include "backend/migrations.hpp"

namespace quorvia::migrations {
namespace {

db::Result<void> unchanged(db::Conn&) { return {}; }

}  // namespace

std::span<const Step> steps() {
  static const Step kSteps[kVersion] = {unchanged, unchanged, unchanged, unchanged, unchanged,
                                        unchanged, unchanged, unchanged, unchanged, unchanged,
                                        unchanged, unchanged, unchanged, unchanged, unchanged,
                                        unchanged, unchanged, unchanged, unchanged, unchanged};
  return kSteps;
}

}  // namespace quorvia::migrations
