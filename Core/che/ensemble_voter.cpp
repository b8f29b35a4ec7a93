/*
 * Fills the five model weights, with lstm heaviest at 1.5 and statistical lightest at 0.8; the
 * database handler is only stored.
 */
#include "Core/che/ensemble_voter.h"

namespace Kestrune::CHE {

EnsembleVoter::EnsembleVoter()
    : model_weights_{{"lstm", 1.5},
                     {"neural", 1.0},
                     {"pattern", 1.2},
                     {"statistical", 0.8},
                     {"context", 1.0}} {}

void EnsembleVoter::SetDatabaseHandler(Database::DbOperationsHandler* db) { db_ = db; }

}  // namespace Kestrune::CHE
