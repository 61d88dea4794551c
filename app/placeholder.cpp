// The application core lives in sub-folders of this component.
