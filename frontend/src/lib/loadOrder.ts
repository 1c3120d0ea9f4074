// Applies the answers of one kind of load in the order the loads started:
// an answer that arrives after a later load of the same kind has been
// applied is stale and must be dropped.

export class LoadOrder {
  private started = new Map<string, number>();
  private applied = new Map<string, number>();

  // Registers the start of a load and returns its ticket.
  begin(kind: string): number {
    const t = (this.started.get(kind) ?? 0) + 1;
    this.started.set(kind, t);
    return t;
  }

  // True (and records the ticket as applied) unless a later load of this
  // kind has already been applied.
  accept(kind: string, ticket: number): boolean {
    if (ticket < (this.applied.get(kind) ?? 0)) return false;
    this.applied.set(kind, ticket);
    return true;
  }
}
