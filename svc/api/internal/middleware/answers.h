// The answers that the framework's own middlewares give, written in the API's records: the
// 400 of a request that breaks the document (zen::WithValidation) and the 500 of a recovered
// panic (zen::WithPanicRecovery).
//
//   zen::WithValidation(validator, api::middleware::WriteRejection)
//   zen::WithPanicRecovery(api::middleware::WriteProblem)
#pragma once

#include "pkg/base/error.h"
#include "pkg/zen/middleware.h"
#include "pkg/zen/session.h"
#include "pkg/zen/validation/validator.h"
#include "svc/api/openapi/types.h"

namespace velto::api::middleware {

// The rejection as the API's 400 answer record.
openapi::BadRequestErrorResponse BadRequestAnswer(const validation::Rejection& rejection);

// Writes BadRequestAnswer(rejection) with the rejection's status.
Error WriteRejection(zen::Session& s, const validation::Rejection& rejection);

// Writes the problem as an InternalServerErrorResponse with the problem's status.
Error WriteProblem(zen::Session& s, const zen::Problem& problem);

}  // namespace velto::api::middleware
