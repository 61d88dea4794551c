// The download engine's sources live in sub-folders of this component.
