/*
 * Copies the framework's rejection and problem records field by field into the API's own answer
 * records and writes them to the session as JSON. The HTTP status comes from the same field that
 * fills the body's status, so the two agree.
 */
#include "svc/api/internal/middleware/answers.h"

namespace velto::api::middleware {

openapi::BadRequestErrorResponse BadRequestAnswer(const validation::Rejection& rejection) {
  openapi::BadRequestErrorResponse answer;
  answer.Meta.RequestId = rejection.Meta.RequestId;
  answer.Error.Detail = rejection.Error.Detail;
  answer.Error.Status = rejection.Error.Status;
  answer.Error.Title = rejection.Error.Title;
  answer.Error.Type = rejection.Error.Type;
  answer.Error.Errors.reserve(rejection.Error.Errors.size());
  for (const auto& v : rejection.Error.Errors) {
    // One entry per violation, in the validator's order.
    answer.Error.Errors.push_back({.Fix = v.Fix, .Location = v.Location, .Message = v.Message});
  }
  return answer;
}

Error WriteRejection(zen::Session& s, const validation::Rejection& rejection) {
  return s.JSON(static_cast<int>(rejection.Error.Status), BadRequestAnswer(rejection));
}

Error WriteProblem(zen::Session& s, const zen::Problem& problem) {
  openapi::InternalServerErrorResponse answer;
  answer.Meta.RequestId = problem.RequestId;
  // Designated initializers must follow the declaration order of the record's fields, so
  // reordering them here doesn't compile.
  answer.Error = {.Detail = problem.Detail,
                  .Status = problem.Status,
                  .Title = problem.Title,
                  .Type = problem.Type};
  return s.JSON(problem.Status, answer);
}

}  // namespace velto::api::middleware
